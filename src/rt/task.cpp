#include "rt/task.h"

#include <exception>
#include <string>

#include <boost/asio/as_tuple.hpp>

namespace kq::rt {
namespace detail {

Error error_from_exception(std::exception_ptr e, bool abort_requested) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& err) {
    if (abort_requested || err.code() == asio::error::operation_aborted) return make_error(kAborted);
    return make_error(std::string(kTaskFailed) + ": " + err.what());
  } catch (const std::exception& err) {
    if (abort_requested) return make_error(kAborted);
    return make_error(std::string(kTaskFailed) + ": " + err.what());
  } catch (...) {
    if (abort_requested) return make_error(kAborted);
    return make_error(std::string(kTaskFailed) + ": unknown exception");
  }
}

}  // namespace detail

Async<std::size_t> first_ready(std::vector<detail::WaitSource> sources) {
  if (sources.empty()) co_return 0;  // nothing could ever wake the wait
  co_await detail::park(sources, asio::use_awaitable);
  for (std::size_t i = 0; i < sources.size(); ++i) {
    std::lock_guard lock(sources[i].queue->mutex());
    if (sources[i].ready()) co_return i;
  }
  // A source that was ready can only stay ready (ends, sends and closes are never undone).
  co_return sources.size();
}

}  // namespace kq::rt
