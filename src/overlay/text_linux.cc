// The text rasteriser over FreeType and HarfBuzz, with the DejaVu faces
// standing in for the system font. Faces are loaded by fixed path, never
// through fontconfig, so every machine draws the same glyphs; code points
// DejaVu lacks come from Symbola.

#include <ft2build.h>
#include FT_FREETYPE_H
#include <hb-ft.h>
#include <hb.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <vector>

#include "base/utf8.h"
#include "overlay/native.h"

namespace {

constexpr char kRegularPath[] = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
constexpr char kBoldPath[] = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";
constexpr char kMonoPath[] = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";
constexpr char kSymbolsPath[] = "/usr/share/fonts/truetype/ancient-scripts/Symbola_hint.ttf";

// No mask of the overlay comes near this; a bigger one is a bad request.
constexpr long kMaxPixels = 64L * 1024 * 1024;

// The FreeType library and faces, loaded at the first call and kept for the
// process. FreeType objects are not thread-safe: every use holds gLock.
struct Fonts {
  FT_Library library = nullptr;
  FT_Face regular = nullptr;
  FT_Face bold = nullptr;
  FT_Face mono = nullptr;
  FT_Face symbols = nullptr;

  Fonts() {
    if (FT_Init_FreeType(&library) != 0) {
      library = nullptr;
      return;
    }
    regular = open(kRegularPath);
    bold = open(kBoldPath);
    mono = open(kMonoPath);
    symbols = open(kSymbolsPath);
  }
  ~Fonts() {
    for (FT_Face f : {regular, bold, mono, symbols}) {
      if (f != nullptr) FT_Done_Face(f);
    }
    if (library != nullptr) FT_Done_FreeType(library);
  }
  Fonts(const Fonts&) = delete;
  Fonts& operator=(const Fonts&) = delete;

  FT_Face open(const char* path) const {
    FT_Face face = nullptr;
    if (library == nullptr || FT_New_Face(library, path, 0, &face) != 0) return nullptr;
    return face;
  }
};

std::mutex gLock;

Fonts& fonts() {
  static Fonts loaded;
  return loaded;
}

// One character of a paragraph: its code point, the face that draws it and
// its advance in 26.6 pixels.
struct Char {
  char32_t rune = 0;
  FT_Face face = nullptr;
  long advance = 0;
};

bool isBlank(char32_t r) { return r == ' ' || r == '\t'; }

// Tabs draw as blanks; the faces have no glyph for them.
char32_t shapedRune(char32_t r) { return r == '\t' ? U' ' : r; }

// The HarfBuzz fonts over the faces in use, at the size the faces are set to.
class Shaper {
 public:
  Shaper() : buffer_(hb_buffer_create()) {}
  ~Shaper() {
    for (auto& [face, font] : fonts_) hb_font_destroy(font);
    hb_buffer_destroy(buffer_);
  }
  Shaper(const Shaper&) = delete;
  Shaper& operator=(const Shaper&) = delete;

  // Shapes chars [from, to), all of one face; fn gets each glyph's id, its
  // cluster (an index into chars), and its position in 26.6 pixels.
  template <class Fn>
  void shape(const std::vector<Char>& chars, size_t from, size_t to, Fn fn) {
    hb_buffer_clear_contents(buffer_);
    for (size_t i = from; i < to; ++i) {
      hb_buffer_add(buffer_, shapedRune(chars[i].rune), static_cast<unsigned>(i));
    }
    hb_buffer_set_content_type(buffer_, HB_BUFFER_CONTENT_TYPE_UNICODE);
    hb_buffer_guess_segment_properties(buffer_);
    hb_shape(font(chars[from].face), buffer_, nullptr, 0);
    unsigned count = 0;
    const hb_glyph_info_t* info = hb_buffer_get_glyph_infos(buffer_, &count);
    const hb_glyph_position_t* pos = hb_buffer_get_glyph_positions(buffer_, &count);
    for (unsigned g = 0; g < count; ++g) fn(info[g].codepoint, info[g].cluster, pos[g]);
  }

 private:
  hb_font_t* font(FT_Face face) {
    for (auto& [f, font] : fonts_) {
      if (f == face) return font;
    }
    hb_font_t* font = hb_ft_font_create_referenced(face);
    fonts_.emplace_back(face, font);
    return font;
  }

  hb_buffer_t* buffer_;
  std::vector<std::pair<FT_Face, hb_font_t*>> fonts_;
};

// Calls fn(from, to) for each run of chars [from, to) that share one face.
template <class Fn>
void eachRun(const std::vector<Char>& chars, size_t from, size_t to, Fn fn) {
  while (from < to) {
    size_t end = from + 1;
    while (end < to && chars[end].face == chars[from].face) ++end;
    fn(from, end);
    from = end;
  }
}

void measure(Shaper& shaper, std::vector<Char>& chars) {
  eachRun(chars, 0, chars.size(), [&](size_t from, size_t to) {
    shaper.shape(chars, from, to, [&](unsigned, unsigned cluster, const hb_glyph_position_t& p) {
      chars[cluster].advance += p.x_advance;
    });
  });
}

// One laid-out line: chars [from, to) of its paragraph and its width.
struct Line {
  const std::vector<Char>* chars = nullptr;
  size_t from = 0;
  size_t to = 0;
  long width = 0;
};

long widthOf(const std::vector<Char>& chars, size_t from, size_t to) {
  long w = 0;
  for (size_t i = from; i < to; ++i) w += chars[i].advance;
  return w;
}

// Greedy wrapping at blanks within limit (26.6 pixels, 0 for none): the
// blanks at a break are dropped, a word longer than a line is broken between
// characters, and a line always takes at least one character.
void wrap(const std::vector<Char>& chars, long limit, std::vector<Line>& out) {
  const size_t n = chars.size();
  Line line{&chars, 0, 0, 0};
  bool hasWord = false;
  size_t i = 0;
  // Leading blanks of a paragraph stay, as indentation.
  while (i < n && isBlank(chars[i].rune)) ++i;
  line.to = i;
  line.width = widthOf(chars, 0, i);
  while (i < n) {
    size_t wordStart = i;
    while (wordStart < n && isBlank(chars[wordStart].rune)) ++wordStart;
    if (wordStart == n) break;  // trailing blanks take no room
    size_t wordEnd = wordStart;
    while (wordEnd < n && !isBlank(chars[wordEnd].rune)) ++wordEnd;
    const long gap = hasWord ? widthOf(chars, i, wordStart) : 0;
    const long word = widthOf(chars, wordStart, wordEnd);
    if (hasWord && limit > 0 && line.width + gap + word > limit) {
      out.push_back(line);
      line = Line{&chars, wordStart, wordStart, 0};
      hasWord = false;
    }
    size_t c = wordStart;
    if (hasWord) line.width += gap;
    while (c < wordEnd) {
      const long adv = chars[c].advance;
      if (limit > 0 && line.to > line.from && line.width + adv > limit) {
        out.push_back(line);
        line = Line{&chars, c, c, 0};
      }
      line.width += adv;
      line.to = ++c;
    }
    hasWord = true;
    i = wordEnd;
  }
  out.push_back(line);
}

// Draws the glyphs of a line with its baseline at row baseline.
void render(Shaper& shaper, const Line& line, int baseline, uint8_t* pix, int w, int h) {
  long pen = 0;
  eachRun(*line.chars, line.from, line.to, [&](size_t from, size_t to) {
    FT_Face face = (*line.chars)[from].face;
    shaper.shape(*line.chars, from, to, [&](unsigned glyph, unsigned, const hb_glyph_position_t& p) {
      if (FT_Load_Glyph(face, glyph, FT_LOAD_DEFAULT) == 0 &&
          FT_Render_Glyph(face->glyph, FT_RENDER_MODE_NORMAL) == 0) {
        const FT_Bitmap& bm = face->glyph->bitmap;
        const int x0 = static_cast<int>((pen + p.x_offset + 32) >> 6) + face->glyph->bitmap_left;
        const int y0 = baseline - face->glyph->bitmap_top - static_cast<int>((p.y_offset + 32) >> 6);
        for (unsigned r = 0; r < bm.rows; ++r) {
          const int y = y0 + static_cast<int>(r);
          if (y < 0 || y >= h) continue;
          const uint8_t* src = bm.buffer + static_cast<long>(r) * bm.pitch;
          for (unsigned c = 0; c < bm.width; ++c) {
            const int x = x0 + static_cast<int>(c);
            if (x < 0 || x >= w) continue;
            uint8_t& dst = pix[static_cast<long>(y) * w + x];
            dst = std::max(dst, src[c]);
          }
        }
      }
      pen += p.x_advance;
    });
  });
}

std::vector<std::vector<Char>> paragraphs(std::string_view text, FT_Face primary, FT_Face symbols) {
  std::vector<std::vector<Char>> out(1);
  while (!text.empty()) {
    const auto d = kiv::base::utf8::DecodeRune(text);
    text.remove_prefix(d.size);
    if (d.rune == '\n') {
      out.emplace_back();
      continue;
    }
    FT_Face face = primary;
    if (FT_Get_Char_Index(primary, shapedRune(d.rune)) == 0 && symbols != nullptr &&
        FT_Get_Char_Index(symbols, d.rune) != 0) {
      face = symbols;
    }
    out.back().push_back({d.rune, face, 0});
  }
  // A final line feed ends the last line; it starts no new one.
  if (out.size() > 1 && out.back().empty()) out.pop_back();
  return out;
}

bool setSize(FT_Face face, double size) {
  return face == nullptr || FT_Set_Char_Size(face, 0, std::lround(size * 64), 72, 72) == 0;
}

}  // namespace

extern "C" int kiv_ov_text(const char* text, int bold, int mono, double max_width,
                           uint8_t** pixels, int* width, int* height, double size) {
  if (text == nullptr || *text == '\0' || pixels == nullptr || width == nullptr ||
      height == nullptr || !(size >= 1) || size > 4096) {
    return -1;
  }
  std::lock_guard<std::mutex> lock(gLock);
  Fonts& f = fonts();
  FT_Face primary = mono ? f.mono : (bold ? f.bold : f.regular);
  if (primary == nullptr || !setSize(primary, size) || !setSize(f.symbols, size)) return -1;

  const long limit = max_width > 0 ? std::lround(std::min(max_width, 1e9) * 64) : 0;
  std::vector<std::vector<Char>> paras = paragraphs(text, primary, f.symbols);
  Shaper shaper;
  std::vector<Line> lines;
  long widest = 0;
  for (auto& chars : paras) {
    measure(shaper, chars);
    wrap(chars, limit, lines);
  }
  for (const Line& line : lines) widest = std::max(widest, line.width);

  const double lineHeight = primary->size->metrics.height / 64.0;
  const double ascender = primary->size->metrics.ascender / 64.0;
  const double w = std::ceil(widest / 64.0);
  const double h = std::ceil(lineHeight * static_cast<double>(lines.size()));
  if (w < 1 || h < 1 || w * h > kMaxPixels) return -1;
  const int iw = static_cast<int>(w);
  const int ih = static_cast<int>(h);
  auto* pix = static_cast<uint8_t*>(std::calloc(static_cast<size_t>(iw) * ih, 1));
  if (pix == nullptr) return -1;
  for (size_t i = 0; i < lines.size(); ++i) {
    const int baseline = static_cast<int>(std::lround(lineHeight * static_cast<double>(i) + ascender));
    render(shaper, lines[i], baseline, pix, iw, ih);
  }
  *pixels = pix;
  *width = iw;
  *height = ih;
  return 0;
}

extern "C" void kiv_ov_free(void* block) { std::free(block); }
