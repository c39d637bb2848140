#pragma once
// Reads a conformance data file. The files escape lone UTF-16 surrogates, which a script engine
// turns into U+FFFD before any URL code sees them; the reader does the same.
#include <nlohmann/json.hpp>
#include <string>

namespace kq::url::testing {

nlohmann::json load_fixture(const std::string& name);

}  // namespace kq::url::testing
