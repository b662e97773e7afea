// The folder chooser of the browser interface. A browser cannot open a folder dialog for the
// program, so the pages draw one: the host asks them through an event, they list folders
// through /host/folders and answer through /host/folder-answer. Only real folders reached
// without following links are listed or accepted.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "platform/dir_list.h"
#include "ui_host/browser_core.h"

namespace kel::ui_host::browser {
namespace {

using http::http_response;
using http::HttpRequest;
using platform::DirEntry;
using platform::EntryKind;
using platform::is_real_directory;
using platform::list_folder;

// A page may be away for a reload while a folder is being chosen; with none of the pages it was
// shown on back for this long the choice is given up.
constexpr std::chrono::seconds kChooserWithoutPage{15};

// "/", or an absolute path of plain names: no empty, "." or ".." segment.
bool is_plain_absolute_path(std::string_view path) {
  if (path.empty() || path[0] != '/') return false;
  if (path == "/") return true;
  std::string_view rest = path.substr(1);
  while (true) {
    auto slash = rest.find('/');
    std::string_view name = rest.substr(0, slash);
    if (name.empty() || name == "." || name == "..") return false;
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

// The reason `path` is not a folder the chooser may offer, or nothing: an absolute path of plain
// names, each of them a real folder (a link is not followed, not even to a folder).
std::optional<std::string> folder_path_error(const std::string& path) {
  if (!is_plain_absolute_path(path)) return "Not an absolute folder path: " + path;
  std::filesystem::path walked = "/";
  std::string_view rest = std::string_view(path).substr(1);
  while (!rest.empty()) {
    auto slash = rest.find('/');
    walked /= std::string(rest.substr(0, slash));
    if (!is_real_directory(walked)) return "Not a folder: " + walked.string();
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
  }
  return std::nullopt;
}

bool is_utf8_text(const std::string& text) {
  try {
    (void)Json(text).dump();
    return true;
  } catch (const Json::exception&) {
    return false;
  }
}

}  // namespace

std::string folder_choice_payload(std::uint64_t id, const FolderChoice& choice) {
  Json start = "/";
  if (const char* home = std::getenv("HOME"); home && home[0] == '/') {
    std::error_code ec;
    auto real = std::filesystem::canonical(home, ec);
    if (!ec && is_real_directory(real)) start = real.string();
  }
  return Json{{"id", id}, {"title", choice.title}, {"start", start}}.dump(
      -1, ' ', false, Json::error_handler_t::replace);
}

// GET /host/folders?path=/abs: the folders inside, for the page's folder chooser. Links are
// neither followed on the way nor listed; names that are not UTF-8 text cannot be shown or sent
// back, so they are counted instead of listed.
void serve_folders(int fd, const HttpRequest& req) {
  std::string path = req.query_param("path").value_or("/");
  if (auto error = folder_path_error(path)) {
    send_all(fd, json_error(400, *error));
    return;
  }
  const std::filesystem::path walked = path;
  std::vector<DirEntry> entries;
  if (auto error = list_folder(walked, entries, false)) {
    send_all(fd, json_error(400, "Cannot list " + path + ": " + *error));
    return;
  }
  std::vector<std::string> names;
  std::size_t unshown = 0;
  for (auto& e : entries) {
    if (e.kind != EntryKind::folder) continue;
    if (is_utf8_text(e.name)) {
      names.push_back(std::move(e.name));
    } else {
      ++unshown;
    }
  }
  std::sort(names.begin(), names.end());
  Json parent = nullptr;
  if (path != "/") {
    auto cut = path.rfind('/');
    parent = cut == 0 ? std::string("/") : path.substr(0, cut);
  }
  Json body = {{"path", path}, {"parent", parent}, {"folders", names}, {"unshown", unshown}};
  send_all(fd, http_response(200, "application/json",
                             body.dump(-1, ' ', false, Json::error_handler_t::replace),
                             {"Cache-Control: no-store"}));
}

// POST /host/folder-answer {"id": n, "path": "/abs" or null}: the page's answer to a choice.
void serve_folder_answer(const std::shared_ptr<Core>& core, int fd, const HttpRequest& req) {
  if (req.method != "POST") {
    send_all(fd, http_response(405, "application/json", "\"Use POST\"", {"Allow: POST"}));
    return;
  }
  Json body = Json::parse(req.body, nullptr, false);
  if (!body.is_object() || !body.contains("id") || !body["id"].is_number_unsigned() ||
      !body.contains("path") || !(body["path"].is_null() || body["path"].is_string())) {
    send_all(fd, json_error(400, "Expected {\"id\": number, \"path\": text or null}."));
    return;
  }
  std::optional<std::string> path;
  if (body["path"].is_string()) {
    path = body["path"].get<std::string>();
    // The same check as the listing's: a typed path or a forged answer names a real folder too.
    if (auto error = folder_path_error(*path)) {
      send_all(fd, json_error(400, *error));
      return;
    }
  }
  {
    std::lock_guard lock(core->chooser_mu);
    auto it = core->choices.find(body["id"].get<std::uint64_t>());
    if (it == core->choices.end() || it->second.answered) {
      send_all(fd, json_error(404, "This folder choice is no longer open."));
      return;
    }
    it->second.answered = true;
    it->second.path = std::move(path);
  }
  core->chooser_cv.notify_all();
  send_all(fd, http_response(200, "application/json", "null", {"Cache-Control: no-store"}));
}

// The pages show the chooser (event "host_folder_dialog", listing through /host/folders) and
// answer through /host/folder-answer; every page learns that the choice is over through
// "host_folder_dialog_closed".
WebHost::DialogAnswer pick_folder(Core& core, std::string_view title) {
  if (!core.has_page()) return {std::nullopt, "No kelVORANT page is open in a browser."};
  std::uint64_t id = 0;
  std::string payload;
  {
    std::lock_guard lock(core.chooser_mu);
    id = core.next_choice_id++;
    auto& choice = core.choices[id];
    choice.title = std::string(title);
    choice.shown_to = core.page_connections();
    payload = folder_choice_payload(id, choice);
  }
  core.send_event(nullptr, "host_folder_dialog", payload);
  WebHost::DialogAnswer answer;
  auto without_page_since = std::chrono::steady_clock::now();
  {
    std::unique_lock lock(core.chooser_mu);
    for (;;) {
      auto& choice = core.choices[id];
      if (choice.answered) {
        answer.path = choice.path;
        break;
      }
      if (core.is_exiting()) break;
      const std::vector<std::string> shown_to = choice.shown_to;
      lock.unlock();
      const bool page = core.has_page_among(shown_to);
      lock.lock();
      const auto now = std::chrono::steady_clock::now();
      if (page) {
        without_page_since = now;
      } else if (now - without_page_since > kChooserWithoutPage) {
        answer.error = "The browser page was closed before a folder was chosen.";
        break;
      }
      core.chooser_cv.wait_for(lock, std::chrono::milliseconds(250));
    }
    core.choices.erase(id);
  }
  core.send_event(nullptr, "host_folder_dialog_closed", Json{{"id", id}}.dump());
  return answer;
}

}  // namespace kel::ui_host::browser
