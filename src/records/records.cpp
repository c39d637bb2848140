/*
 * Holds the JSON side of the records. Reading a VodClass goes through ClassRecord, whose Shape
 * ties keys to fields, and the fields are then moved across. Writing builds the object by hand,
 * because one member is left out depending on its value.
 */
#include "records/records.h"

#include "json/write.h"
#include "records/text_rules.h"

namespace kq::vod {

// Null, "", "0" and the number 0 count as zero; a string such as "00" does not, nor does a
// boolean.
bool is_zero_like(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::null: return true;
    case json::Kind::string: return v.as_string().empty() || v.as_string() == "0";
    case json::Kind::number: return v.as_number().d == 0.0;
    default: return false;
  }
}

// Only string and number ids have a text; for other kinds out is left unchanged.
bool vod_id_text(const Vod& vod, std::string& out) {
  if (!vod.vod_id.is_string() && !vod.vod_id.is_number()) return false;
  out = value_to_text(vod.vod_id);
  return true;
}

std::string serialize_vod_views(const std::vector<VodView>& views) {
  return json::write_compact(json::to_value(views));
}

}  // namespace kq::vod

namespace kq::json {

namespace {
// The ids stay raw JSON values, so this struct does not force them to be numbers or strings.
struct ClassRecord {
  Value type_id;
  std::string type_name;
  Value type_pid;
};
}  // namespace

template <>
struct Shape<ClassRecord> {
  static constexpr const char* name = "VodClass";
  static constexpr auto members =
      std::make_tuple(defaulted("type_id", &ClassRecord::type_id), defaulted("type_name", &ClassRecord::type_name),
                      defaulted("type_pid", &ClassRecord::type_pid));
};

Result<vod::VodClass> Codec<vod::VodClass>::read(const Value& v) {
  Result<ClassRecord> r = from_value<ClassRecord>(v);
  if (!r) return r.error();
  return vod::VodClass{std::move(r->type_id), std::move(r->type_name), std::move(r->type_pid)};
}

Value Codec<vod::VodClass>::write(const vod::VodClass& c) {
  Object obj;
  obj.push_back(Member{"type_id", c.type_id});
  obj.push_back(Member{"type_name", Value(c.type_name)});
  // A type_pid of 0 or "0" is omitted, while type_id is written even when zero.
  if (!vod::is_zero_like(c.type_pid)) obj.push_back(Member{"type_pid", c.type_pid});
  return Value(std::move(obj));
}

}  // namespace kq::json
