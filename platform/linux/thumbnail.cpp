#include "platform/thumbnail.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sys/stat.h>
#include <turbojpeg.h>

#include "platform/atomic_file.h"
#include "platform/file_stream.h"
#include "platform/xdg.h"

namespace sarvo::platform {
namespace {

namespace fs = std::filesystem;

constexpr int kMaxSide = 400;
constexpr int kJpegQuality = 80;
// Shifting by 20 multiplies by 1,048,576, so the limits are 256 MiB for a source file and 16 MiB
// for a cached thumbnail.
constexpr std::uint64_t kMaxSourceBytes = 256ull << 20;
constexpr std::uint64_t kMaxCacheBytes = 16ull << 20;
constexpr std::int64_t kMaxSourcePixels = 64'000'000;
constexpr std::size_t kChunk = 64 * 1024;

// Drops one reference, so a Pixbuf or Loader must hold a reference of its own, not a borrowed one.
struct Unref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
using Pixbuf = std::unique_ptr<GdkPixbuf, Unref>;
using Loader = std::unique_ptr<GdkPixbufLoader, Unref>;

struct Size {
  int width, height;
};

// Fits within max x max keeping the aspect; never enlarges.
Size fit(int width, int height, int max) {
  if (width <= max && height <= max) return {width, height};
  // The tighter side decides: 4000 x 3000 with max 400 takes min(0.1, 0.133) and gives 400 x 300.
  // For 10000 x 10 the height would round from 0.4 to 0, so it is raised to 1.
  const double scale = std::min(static_cast<double>(max) / width, static_cast<double>(max) / height);
  return {std::max(1, static_cast<int>(std::lround(width * scale))),
          std::max(1, static_cast<int>(std::lround(height * scale)))};
}

// Pictures larger than this that their format cannot decode at a smaller size
// take turns: each costs its full size in memory (a 7900x7900 PNG 190 MB), and
// four transfer workers at once came near a gigabyte.
constexpr std::int64_t kTakeTurnsPixels = 4'000'000;
std::mutex g_full_size_decode;

struct LoadLimits {
  explicit LoadLimits(int side) : max_side(side) {}
  int max_side;  // 0: keep the size
  bool refused = false;
  std::unique_lock<std::mutex> turn;  // held while a large picture is decoded at full size
};

// Whether the loader's format decodes straight to the size asked for.
bool decodes_at_reduced_size(GdkPixbufLoader* loader) {
  GdkPixbufFormat* format = gdk_pixbuf_loader_get_format(loader);
  if (format == nullptr) return false;
  gchar* name = gdk_pixbuf_format_get_name(format);
  const bool scales = name != nullptr && (std::string_view(name) == "jpeg" || std::string_view(name) == "svg");
  g_free(name);
  return scales;
}

// Runs before the decoder allocates its picture, so an oversized image is
// refused before it costs memory, and a large one is decoded at the smaller
// size where the format allows it (JPEG, SVG); others wait their turn.
void on_size_prepared(GdkPixbufLoader* loader, int width, int height, gpointer data) {
  auto* limits = static_cast<LoadLimits*>(data);
  const std::int64_t pixels = static_cast<std::int64_t>(width) * static_cast<std::int64_t>(height);
  if (width <= 0 || height <= 0 || pixels > kMaxSourcePixels) {
    limits->refused = true;
    gdk_pixbuf_loader_set_size(loader, 1, 1);
    return;
  }
  if (pixels > kTakeTurnsPixels && !decodes_at_reduced_size(loader))
    limits->turn = std::unique_lock(g_full_size_decode);
  if (limits->max_side > 0) {
    const Size s = fit(width, height, limits->max_side);
    if (s.width != width || s.height != height) gdk_pixbuf_loader_set_size(loader, s.width, s.height);
  }
}

// Feeds bytes to a gdk-pixbuf loader, which picks the format from them.
class Decoder {
 public:
  explicit Decoder(int max_side) : limits_(max_side), loader_(gdk_pixbuf_loader_new()) {
    g_signal_connect(loader_.get(), "size-prepared", G_CALLBACK(on_size_prepared), &limits_);
  }
  // False once the bytes cannot be an acceptable picture.
  bool feed(const char* data, std::size_t n) {
    ok_ = ok_ && gdk_pixbuf_loader_write(loader_.get(), reinterpret_cast<const guchar*>(data), n, nullptr) &&
          !limits_.refused;
    return ok_;
  }
  Pixbuf finish() {
    // Closing also ends a refused or failed load cleanly.
    const bool closed = gdk_pixbuf_loader_close(loader_.get(), nullptr);
    if (!ok_ || !closed || limits_.refused) return nullptr;
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader_.get());
    if (pixbuf == nullptr) return nullptr;
    return Pixbuf(GDK_PIXBUF(g_object_ref(pixbuf)));
  }

 private:
  LoadLimits limits_;  // gives the turn back only once the loader and its picture are gone
  Loader loader_;
  bool ok_ = true;
};

Pixbuf decode_file(const fs::path& file, int max_side) {
  auto in = InputFile::open(file);  // close-on-exec, so a program started meanwhile never holds it
  if (!in) return nullptr;
  auto facts = in->facts();
  if (!facts || facts->size == 0 || facts->size > kMaxSourceBytes) return nullptr;
  Decoder decoder(max_side);
  std::vector<std::uint8_t> buf(kChunk);
  std::uint64_t total = 0;
  for (;;) {
    auto n = in->read_full(buf);
    if (!n) {
      (void)decoder.finish();
      return nullptr;
    }
    if (*n == 0) break;
    total += *n;
    if (total > kMaxSourceBytes || !decoder.feed(reinterpret_cast<const char*>(buf.data()), *n)) {
      (void)decoder.finish();
      return nullptr;  // grew while read, or refused
    }
    if (*n < buf.size()) break;
  }
  return decoder.finish();
}

Pixbuf decode_bytes(std::string_view bytes) {
  Decoder decoder(0);
  if (!decoder.feed(bytes.data(), bytes.size())) {
    (void)decoder.finish();
    return nullptr;
  }
  return decoder.finish();
}

std::optional<std::string> read_small_file(const fs::path& file) {
  auto text = read_file(file, kMaxCacheBytes);
  if (!text || text->empty()) return std::nullopt;
  return std::move(*text);
}

// Reads four bytes, highest first: 00 00 01 02 gives 258. The caller must make sure that at + 4 is
// within b. Going through unsigned char stops bytes from 0x80 up being sign-extended.
std::uint32_t be32(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at])) << 24 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3]));
}

// The tEXt entries of a PNG, wherever they stand (writers put them before or
// after the picture data); later entries of the same key win.
std::map<std::string, std::string, std::less<>> png_text(std::string_view png) {
  std::map<std::string, std::string, std::less<>> out;
  if (png.substr(0, 8) != std::string_view("\x89PNG\r\n\x1a\n", 8)) return out;
  std::size_t at = 8;
  // A chunk has 12 bytes besides its data: 4 of length, 4 of type and 4 of checksum. The loop
  // condition keeps the subtraction below from wrapping; with 100 bytes and at = 8, len may be at
  // most 80.
  while (at + 12 <= png.size()) {
    const std::uint32_t len = be32(png, at);
    if (len > png.size() - at - 12) break;
    const std::string_view type = png.substr(at + 4, 4);
    const std::string_view data = png.substr(at + 8, len);
    if (type == "tEXt") {
      const auto nul = data.find('\0');
      if (nul != std::string_view::npos) out[std::string(data.substr(0, nul))] = std::string(data.substr(nul + 1));
    } else if (type == "IEND") {
      break;
    }
    at += 12 + static_cast<std::size_t>(len);
  }
  return out;
}

// The whole text must be a number: "12" is accepted, while "12 ", "+12" and an empty text give
// none.
std::optional<std::int64_t> as_integer(std::string_view text) {
  std::int64_t n = 0;
  auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (err != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// g_filename_to_uri needs an absolute path. A failure gives an empty string, for which
// cached_thumbnail skips the cache.
std::string file_uri_of(const fs::path& absolute) {
  gchar* uri = g_filename_to_uri(absolute.c_str(), nullptr, nullptr);
  if (uri == nullptr) return {};
  std::string out = uri;
  g_free(uri);
  return out;
}

// The desktop's own thumbnail, when one was made for this very version of the file.
Pixbuf cached_thumbnail(const std::string& uri, std::int64_t mtime, std::int64_t size) {
  auto cache = xdg_cache_home();
  if (!cache || uri.empty()) return nullptr;
  gchar* md5 = g_compute_checksum_for_string(G_CHECKSUM_MD5, uri.c_str(), -1);
  const std::string name = std::string(md5) + ".png";
  g_free(md5);
  // Largest first, so a smaller thumbnail is used only when no bigger one qualifies.
  for (const char* folder : {"x-large", "large", "normal"}) {
    auto png = read_small_file(*cache / "thumbnails" / folder / name);
    if (!png) continue;
    const auto text = png_text(*png);
    // The returned views point into `text`, so they last only for this round of the loop.
    auto value = [&](std::string_view key) -> std::optional<std::string_view> {
      auto it = text.find(key);
      if (it == text.end()) return std::nullopt;
      return it->second;
    };
    if (value("Thumb::URI") != uri) continue;
    auto thumb_mtime = value("Thumb::MTime");
    if (!thumb_mtime || as_integer(*thumb_mtime) != mtime) continue;
    // An absent size is accepted but one that is present must match, whereas an absent time
    // already rejected the thumbnail above.
    if (auto thumb_size = value("Thumb::Size"); thumb_size && as_integer(*thumb_size) != size) continue;
    if (Pixbuf p = decode_bytes(*png)) return p;
  }
  return nullptr;
}

// Three bytes per pixel, each composed over white by its alpha. A picture
// whose alpha is zero everywhere carries no alpha at all, so its colours stay.
std::vector<unsigned char> to_rgb_over_white(GdkPixbuf* p) {
  const int w = gdk_pixbuf_get_width(p), h = gdk_pixbuf_get_height(p);
  const int channels = gdk_pixbuf_get_n_channels(p);
  // Rows may be padded, so they are stepped by the stride and not by w * channels.
  const int stride = gdk_pixbuf_get_rowstride(p);
  const guchar* pixels = gdk_pixbuf_read_pixels(p);
  bool use_alpha = false;
  if (gdk_pixbuf_get_has_alpha(p) && channels == 4) {
    for (int y = 0; y < h && !use_alpha; ++y)
      for (int x = 0; x < w; ++x)
        if (pixels[static_cast<std::size_t>(y) * stride + x * 4 + 3] != 0) {
          use_alpha = true;
          break;
        }
  }
  std::vector<unsigned char> rgb(static_cast<std::size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y) {
    const guchar* row = pixels + static_cast<std::size_t>(y) * stride;
    unsigned char* out = rgb.data() + static_cast<std::size_t>(y) * w * 3;
    for (int x = 0; x < w; ++x) {
      const guchar* px = row + static_cast<std::size_t>(x) * channels;
      const unsigned a = use_alpha ? px[3] : 255;
      // Adding 127 rounds to the nearest value: a colour of 100 at alpha 128 gives (12800 + 32385
      // + 127) / 255 = 177. At alpha 255 the colour comes out unchanged.
      for (int c = 0; c < 3; ++c)
        out[x * 3 + c] = static_cast<unsigned char>((px[c] * a + 255 * (255 - a) + 127) / 255);
    }
  }
  return rgb;
}

std::optional<std::vector<std::uint8_t>> encode_jpeg(const std::vector<unsigned char>& rgb, int w, int h) {
  tjhandle handle = tjInitCompress();
  if (handle == nullptr) return std::nullopt;
  unsigned char* jpeg = nullptr;
  unsigned long jpeg_size = 0;
  // With a null buffer and flags 0 the library allocates the output itself, so it is copied out
  // and then released with tjFree. The pitch w * 3 matches the unpadded rows of to_rgb_over_white.
  const int rc = tjCompress2(handle, rgb.data(), w, w * 3, h, TJPF_RGB, &jpeg, &jpeg_size, TJSAMP_420,
                             kJpegQuality, 0);
  std::optional<std::vector<std::uint8_t>> out;
  if (rc == 0 && jpeg != nullptr && jpeg_size > 0) out.emplace(jpeg, jpeg + jpeg_size);
  tjFree(jpeg);
  tjDestroy(handle);
  return out;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> file_thumbnail(const fs::path& file) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(file, ec);
  if (ec) return std::nullopt;
  struct stat st {};
  if (::stat(absolute.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;

  Pixbuf picture = cached_thumbnail(file_uri_of(absolute), st.st_mtim.tv_sec, st.st_size);
  if (!picture) picture = decode_file(absolute, kMaxSide);
  if (!picture) return std::nullopt;
  // A camera stores the picture as its sensor saw it, with a tag saying how
  // to turn it; the thumbnail must show it the way up the photo was taken.
  picture.reset(gdk_pixbuf_apply_embedded_orientation(picture.get()));
  if (!picture) return std::nullopt;
  if (gdk_pixbuf_get_colorspace(picture.get()) != GDK_COLORSPACE_RGB ||
      gdk_pixbuf_get_bits_per_sample(picture.get()) != 8 || gdk_pixbuf_get_n_channels(picture.get()) < 3)
    return std::nullopt;

  const int w = gdk_pixbuf_get_width(picture.get()), h = gdk_pixbuf_get_height(picture.get());
  if (w < 1 || h < 1 || w > 4096 || h > 4096) return std::nullopt;
  const Size s = fit(w, h, kMaxSide);
  if (s.width != w || s.height != h) {
    picture.reset(gdk_pixbuf_scale_simple(picture.get(), s.width, s.height, GDK_INTERP_BILINEAR));
    if (!picture) return std::nullopt;
  }
  return encode_jpeg(to_rgb_over_white(picture.get()), s.width, s.height);
}

}  // namespace sarvo::platform
