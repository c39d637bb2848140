// The loopback release service of the page's window test, as a process of its own: https on
// 127.0.0.1 with a throw-away CA. Prints one JSON line {"base","ca_file"} and answers the latest-release
// path with 503 until a line "publish" arrives on standard input; then the release of a newer version
// is served, its Linux asset (this very program, an ELF file of the machine) paced over about
// DOWNLOAD_MS milliseconds, and one JSON line {"asset","size","md5"} is printed. Ends when standard
// input closes.
//
//   kq_page_release_service [DOWNLOAD_MS]
#include <sys/utsname.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "fakes/release_service.h"
#include "update/md5.h"

namespace {

using kq::fakes::Answer;

std::string machine_name() {
  struct utsname names {};
  ::uname(&names);
  return names.machine;
}

std::string own_bytes() {
  std::ifstream in("/proc/self/exe", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

void say(const std::string& line) {
  std::cout << line << std::endl;  // flushed: the test reads it at once
}

// Publishes the newer release: a Windows asset the Linux build must pass over, and the Linux asset
// whose bytes arrive in 50 paced writes, so a reader polling the download sees it move.
void publish(kq::fakes::ReleaseService& service, long download_ms) {
  const std::string bytes = own_bytes();
  const std::string name = "KorvidQeld-1.9.0-linux-" + machine_name();
  const std::string md5 = kq::update::md5_hex(bytes);
  kq::fakes::FakeRelease release;
  release.body = "修复了若干问题\nWindows: KorvidQeld-1.9.0.exe\nLinux: " + name + " " + md5 + "\n";
  release.assets = {{"KorvidQeld-1.9.0.exe", "MZ", ""}, {name, bytes, ""}};
  service.publish(release);
  constexpr std::size_t kWrites = 50;
  const std::size_t per_write = bytes.size() / kWrites + 1;
  service.server().on("/download/" + name, Answer::ok(bytes, "application/octet-stream")
                                               .paced(per_write, kq::fakes::Millis(download_ms / kWrites)));
  say("{\"asset\":" + quoted(name) + ",\"size\":" + std::to_string(bytes.size()) + ",\"md5\":" + quoted(md5) + "}");
}

}  // namespace

int main(int argc, char** argv) {
  const long download_ms = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 4000;
  auto identity = kq::fakes::TlsIdentity::create();
  if (!identity) {
    std::fprintf(stderr, "no TLS identity: %s\n", identity.message().c_str());
    return 1;
  }
  kq::fakes::ReleaseService service(*identity);
  service.answer_latest(Answer::with_status(503, "service unavailable"));
  say("{\"base\":" + quoted(service.base()) + ",\"ca_file\":" + quoted(identity->ca_file()) + "}");
  for (std::string line; std::getline(std::cin, line);) {
    if (line == "publish") publish(service, download_ms);
  }
  return 0;
}
