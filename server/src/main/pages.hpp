#pragma once
// The pages, the notices and the two downloads, read from the repository folder.

#include <filesystem>
#include <string>
#include <string_view>

#include "main/app_state.hpp"
#include "main/http_types.hpp"

namespace parlowind::main {

// A path written as text, with what cannot be shown replaced by U+FFFD.
std::string display_path(const std::filesystem::path& path);

// The Content-Disposition value for a download, or none when it would not be a valid
// header value.
std::optional<std::string> attachment_header(const std::filesystem::path& path);

boost::asio::awaitable<Reply> serve_static_page(const std::filesystem::path& root, std::string_view relative);
boost::asio::awaitable<Reply> serve_file_download(const std::filesystem::path& file, std::string_view content_type);

boost::asio::awaitable<Reply> index_page(AppState state, Exchange& ex);
boost::asio::awaitable<Reply> viewer_page(AppState state, Exchange& ex);
boost::asio::awaitable<Reply> licenses_page(AppState state, Exchange& ex);
boost::asio::awaitable<Reply> host_page(AppState state, Exchange& ex);
boost::asio::awaitable<Reply> third_party_notices(AppState state, Exchange& ex);
boost::asio::awaitable<Reply> download_zip(AppState state, Exchange& ex);
boost::asio::awaitable<Reply> download_installer(AppState state, Exchange& ex);

}  // namespace parlowind::main
