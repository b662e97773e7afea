// libFuzzer target over what reads raw bytes from the network: the request head parser, the
// chunked decoder, the whole-request parser and the path decoder with its resolver.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "http/chunked_decoder.h"
#include "http/http_message.h"
#include "platform/confined_root.h"
#include "server_core/shared_path.h"

namespace {

const kel::platform::ConfinedRoot& fuzz_root() {
  static std::unique_ptr<kel::platform::ConfinedRoot> root = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kel-fuzz-XXXXXX").string();
    const char* dir = ::mkdtemp(tmpl.data());
    std::filesystem::create_directories(std::filesystem::path(dir) / "a/b");
    std::string error;
    return kel::platform::ConfinedRoot::open(dir, error);
  }();
  return *root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  kel::http::HttpRequest req;
  (void)kel::http::parse_request_head(in, req);
  std::size_t consumed = 0;
  if (kel::http::parse_http_request(in, req, consumed, 4096) ==
      kel::http::ParseStatus::kComplete) {
    if (consumed > size) std::abort();
  }

  kel::http::ChunkedDecoder decoder;
  std::string out;
  std::size_t pos = 0;
  // Fed in two uneven pieces, as a socket would.
  for (std::size_t cut : {size / 3, size}) {
    std::size_t used = 0;
    auto status = decoder.feed(in.substr(pos, cut - pos), out, used);
    if (used > cut - pos) std::abort();
    pos += used;
    if (status != kel::http::ChunkedDecoder::Status::kNeedMore) break;
  }
  if (out.size() > size) std::abort();

  std::string decoded = kel::server::percent_decode_path(in);
  auto resolved = kel::server::resolve_share_path(decoded, fuzz_root());
  if (resolved.tag == kel::server::PathTag::kInside) {
    // Only plain names: no empty, "." or ".." component, no NUL.
    std::string_view rest = resolved.rel;
    for (;;) {
      auto slash = rest.find('/');
      std::string_view name = rest.substr(0, slash);
      if (name.empty() || name == "." || name == ".." || name.find('\0') != name.npos)
        std::abort();
      if (slash == rest.npos) break;
      rest.remove_prefix(slash + 1);
    }
  }
  (void)kel::http::query_param(in, "path");
  return 0;
}
