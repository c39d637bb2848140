#include "segfast/download/fetch.h"

#include <chrono>
#include <utility>

#include "http/http.h"
#include "net/routes.h"

namespace kq::segfast {
namespace {

// Content-Type values that are not visible ASCII (tab allowed) are not compared at all.
bool visible_ascii(std::string_view text) {
  for (unsigned char c : text)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  return true;
}

// The class of an answer from its head alone, or nothing when its body is to be read.
std::optional<FetchFailure> classify_head(const http::Head& head, std::size_t limit) {
  if (head.status == 403 || head.status == 429) return FetchFailure::Throttled;
  if (head.status >= 400 && head.status <= 499) return FetchFailure::Rejected;
  if (head.status != 200) return FetchFailure::Transient;
  if (head.content_length && *head.content_length > limit) return FetchFailure::Rejected;
  const std::string_view type = head.content_type;
  if (visible_ascii(type) && type.starts_with("text/html")) return FetchFailure::Rejected;
  return std::nullopt;
}

FetchFailure classify_failure(const http::Failure& failure, std::size_t limit) {
  if (failure.kind == http::FailureKind::kTooLarge) return FetchFailure::Rejected;
  if (failure.head) {
    if (auto from_head = classify_head(*failure.head, limit)) return *from_head;
  }
  return FetchFailure::Transient;  // no answer, a broken body, a time-out
}

// The body of one answer. Filled on the HTTP engine's thread; read by the fetch only after the
// request has completed.
struct BodySink {
  std::string buffer;
  std::uint64_t index = 0;
  std::shared_ptr<SegStore> stats_of;  // set for fragments only
};

http::Request seg_request(const std::string& address, std::size_t limit, const SegTiming& timing,
                          std::shared_ptr<BodySink> sink) {
  http::Request req;
  req.url = address;
  req.time_limit = std::chrono::duration_cast<http::Millis>(timing.request_time_limit);
  req.body_mode = http::BodyMode::kStream;
  req.body_limit = limit;
  req.http1_only = true;
  req.on_head = [sink, limit](const http::Head& head) {
    if (classify_head(head, limit)) return false;  // nothing of a refused answer is read
    if (head.content_length) sink->buffer.reserve(*head.content_length);
    return true;
  };
  req.on_chunk = [sink](std::string_view chunk) {
    if (chunk.empty()) return true;
    sink->buffer.append(chunk);
    if (sink->stats_of) {
      const rt::TimePoint now = rt::Clock::now();
      sink->stats_of->with_stats([&](SegStats& stats) {
        stats.bytes += chunk.size();
        stats.progress.insert_or_assign(sink->index, now);
      });
    }
    return true;
  };
  return req;
}

// The body when it is usable for the kind, else the class of its fault.
FetchOutcome judge_body(std::string body, SegKind kind, const SegTiming& timing) {
  if (kind == SegKind::Key && body.size() != timing.key_size) return {std::nullopt, FetchFailure::Rejected};
  if (body.empty()) return {std::nullopt, FetchFailure::Transient};
  return {std::move(body), FetchFailure::Transient};
}

}  // namespace

std::size_t seg_kind_limit(SegKind kind, const SegTiming& timing) {
  switch (kind) {
    case SegKind::Segment: return timing.segment_limit;
    case SegKind::Key: return timing.key_size;
    case SegKind::Init: return timing.init_limit;
  }
  return 0;
}

const char* fetch_failure_name(FetchFailure failure) {
  switch (failure) {
    case FetchFailure::Transient: return "Transient";
    case FetchFailure::Throttled: return "Throttled";
    case FetchFailure::StoreFailed: return "StoreFailed";
    case FetchFailure::Rejected: return "Rejected";
  }
  return "?";
}

rt::Async<FetchOutcome> fetch_seg_resource(std::string address, SegKind kind, std::uint64_t index,
                                           std::shared_ptr<SegStore> store) {
  const SegTiming timing = store ? store->timing() : default_seg_timing();
  const std::size_t limit = seg_kind_limit(kind, timing);
  const std::vector<net::Route> routes = net::select_routes(address);
  FetchFailure last = FetchFailure::Transient;
  for (const net::Route& route : routes) {
    auto sink = std::make_shared<BodySink>();
    sink->index = index;
    if (kind == SegKind::Segment) sink->stats_of = store;
    http::Request req = seg_request(address, limit, timing, sink);
    http::Outcome out = co_await route.client->fetch(std::move(req));
    if (!out) {
      last = classify_failure(out.failure(), limit);
      continue;
    }
    FetchOutcome judged = judge_body(std::move(sink->buffer), kind, timing);
    if (!judged.ok()) {
      last = judged.failure;
      continue;
    }
    net::remember_route(address, route.via_proxy);
    co_return judged;
  }
  co_return FetchOutcome{std::nullopt, last};
}

}  // namespace kq::segfast
