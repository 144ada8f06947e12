/*
 * Turns an asset address into an HTTP answer in two steps. page_file_answer() asks page_asset()
 * for the file, plans the range and returns either bytes in memory or the path of a whole file.
 * answer_page_file() then writes that result to the session, and an empty result becomes a 403.
 * Splitting the two lets a caller pass nullopt to refuse a request with the same headers.
 */
#include "page_files.hpp"

#include <fstream>
#include <utility>

#include "vornix/assets/mime.hpp"
#include "vornix/commands/page_access.hpp"

namespace vornix::bridge_detail {
namespace fs = std::filesystem;

std::optional<LocalFile> page_file_answer(AppState* state, std::string_view asset_url_path,
                                          std::optional<std::string_view> range) {
  if (state == nullptr) return std::nullopt;
  auto asset = page_asset(*state, asset_url_path);
  if (!asset) return std::nullopt;
  std::error_code ec;
  // Bytes already opened are measured in memory, otherwise the file on disk is; only the second
  // can set `ec`.
  const auto size = asset->opened ? asset->opened->size() : fs::file_size(asset->file, ec);
  if (ec) return std::nullopt;
  const auto plan = assets::plan_range(range, size);
  LocalFile out{.status = plan.status,
                .size = size,
                .content_type = std::string(assets::mime_for_path(asset->file.native())),
                .content_range = plan.content_range};
  if (asset->opened) {
    out.body.assign(reinterpret_cast<const char*>(asset->opened->data()) + plan.offset, plan.length);
    return out;
  }
  // Only the path is handed on, so a large file is never loaded here; it is opened when the answer
  // is written.
  if (plan.status == 200) {
    out.whole_file = std::move(asset->file);
    return out;
  }
  out.body.assign(plan.length, '\0');
  std::ifstream in(asset->file, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(plan.offset));
  // A short read gives nothing at all, because the headers would promise more bytes than were
  // found.
  if (!in || (plan.length > 0 && !in.read(out.body.data(), static_cast<std::streamsize>(plan.length)))) return std::nullopt;
  return out;
}

void answer_page_file(const std::shared_ptr<HttpSession>& session, const HttpRequest& req, std::optional<LocalFile> file,
                      const assets::HeaderList& headers) {
  const auto set_headers = [&](auto& res, const LocalFile* f) {
    // Applied before the fixed headers, which therefore win over a caller's header of the same
    // name.
    for (const auto& [name, value] : headers) res.set(name, value);
    res.set(http::field::cache_control, "no-store");
    res.set("X-Content-Type-Options", "nosniff");
    if (!f) return;
    res.set(http::field::content_type, f->content_type);
    res.set(http::field::accept_ranges, "bytes");
    if (f->content_range) res.set(http::field::content_range, *f->content_range);
  };
  if (file && file->whole_file && req.method() != http::verb::head) {
    http::response<http::file_body> res{http::status::ok, req.version()};
    beast::error_code ec;
    res.body().open(file->whole_file->c_str(), beast::file_mode::scan, ec);
    if (!ec) {
      set_headers(res, &*file);
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      return session->respond(std::move(res));
    }
    // Nothing has been sent yet, so a failed open can still become a 403.
    file.reset();
  }
  if (!file) {
    HttpResponse res{http::status::forbidden, req.version()};
    set_headers(res, nullptr);
    return session->respond(with_body(std::move(res), req, {}));
  }
  HttpResponse res{static_cast<http::status>(file->status), req.version()};
  set_headers(res, &*file);
  if (file->whole_file) { // HEAD: the length of the whole file, no bytes
    res.keep_alive(req.keep_alive());
    // The body stays empty, so the length has to be stated from the measured size.
    res.content_length(file->size);
    return session->respond(std::move(res));
  }
  session->respond(with_body(std::move(res), req, std::move(file->body)));
}

} // namespace vornix::bridge_detail
