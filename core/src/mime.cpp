/*
 * Picks a content type by taking the text after a name's last dot, lower-casing it and scanning a
 * constant table for an exact match. A name without a usable extension and an extension the table
 * lacks end in the same generic type, so a caller has no failure case to handle. Nothing is
 * changed between calls, so they need no order or locking.
 */
#include "core/src/mime.h"

#include "core/src/text.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <utility>

namespace sarvo::core {
namespace {

constexpr std::string_view kDefaultType = "application/octet-stream";

// Keys are lower case and have no dot, because the lookup compares them exactly with a lower-cased
// extension; a key with a capital letter would not be found. The scan stops at the first match, so
// a repeated key further down would have no effect.
constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
    {"txt", "text/plain"},
    {"log", "text/plain"},
    {"ini", "text/plain"},
    {"cfg", "text/plain"},
    {"conf", "text/plain"},
    {"md", "text/markdown"},
    {"markdown", "text/markdown"},
    {"htm", "text/html"},
    {"html", "text/html"},
    {"csv", "text/csv"},
    {"css", "text/css"},
    {"js", "text/javascript"},
    {"mjs", "text/javascript"},
    {"json", "application/json"},
    {"xml", "application/xml"},
    {"yml", "application/yaml"},
    {"yaml", "application/yaml"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"jpe", "image/jpeg"},
    {"png", "image/png"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"avif", "image/avif"},
    {"heic", "image/heic"},
    {"heif", "image/heif"},
    {"bmp", "image/bmp"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"svg", "image/svg+xml"},
    {"ico", "image/x-icon"},
    {"pdf", "application/pdf"},
    {"mp3", "audio/mpeg"},
    {"m4a", "audio/mp4"},
    {"wav", "audio/wav"},
    {"ogg", "audio/ogg"},
    {"oga", "audio/ogg"},
    {"flac", "audio/flac"},
    {"opus", "audio/opus"},
    {"mp4", "video/mp4"},
    {"m4v", "video/mp4"},
    {"mov", "video/quicktime"},
    {"mkv", "video/x-matroska"},
    {"webm", "video/webm"},
    {"avi", "video/x-msvideo"},
    {"zip", "application/zip"},
    {"rar", "application/vnd.rar"},
    {"7z", "application/x-7z-compressed"},
    {"tar", "application/x-tar"},
    {"gz", "application/gzip"},
    {"tgz", "application/gzip"},
    {"doc", "application/msword"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"xls", "application/vnd.ms-excel"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"ppt", "application/vnd.ms-powerpoint"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"odt", "application/vnd.oasis.opendocument.text"},
    {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {"rtf", "application/rtf"},
};

}  // namespace

// "archive.tar.gz" is looked up as "gz" and gives application/gzip; ".profile" has its only dot at
// position 0 and gets the default. "notes." yields an empty extension, which equals no key and
// also ends in the default.
std::string_view mime_for_name(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return kDefaultType;
  const std::string extension = to_lower_full(name.substr(dot + 1));
  const auto it = std::find_if(std::begin(kTypes), std::end(kTypes),
                               [&](const auto& entry) { return entry.first == extension; });
  return it == std::end(kTypes) ? kDefaultType : it->second;
}

}  // namespace sarvo::core
