#include "encode/split_regex_classes.h"

#include <cstdint>
#include <cstdio>
#include <optional>

#include "unicode/unicode_tables.h"

namespace velkorin {
namespace {

// The general categories, one bit each.
constexpr std::string_view CATEGORIES[] = {"Lu", "Ll", "Lt", "Lm", "Lo", "Mn", "Mc", "Me", "Nd", "Nl",
                                           "No", "Pc", "Pd", "Ps", "Pe", "Pi", "Pf", "Po", "Sm", "Sc",
                                           "Sk", "So", "Zs", "Zl", "Zp", "Cc", "Cf", "Cs", "Co"};
using CategorySet = uint32_t;

CategorySet category_bit(std::string_view two_letters) {
  for (size_t i = 0; i < std::size(CATEGORIES); ++i)
    if (CATEGORIES[i] == two_letters) return CategorySet{1} << i;
  return 0;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

// The categories a property name stands for, matched as the engine matches
// names (case, spaces, hyphens and underscores ignored); nothing for a name
// that is not one or two categories' worth (scripts, Any, Cn and C).
std::optional<CategorySet> categories_named(std::string_view name) {
  std::string key;
  for (char c : name)
    if (c != ' ' && c != '_' && c != '-') key += lower(c);
  if (key == "l&" || key == "lc") return category_bit("Lu") | category_bit("Ll") | category_bit("Lt");
  CategorySet letters = 0, numbers = 0;
  for (size_t i = 0; i < std::size(CATEGORIES); ++i) {
    if (CATEGORIES[i][0] == 'L') letters |= CategorySet{1} << i;
    if (CATEGORIES[i][0] == 'N') numbers |= CategorySet{1} << i;
  }
  if (key == "xan" || key == "xwd") return letters | numbers;
  if (key == "c" || key == "cn") return std::nullopt;
  CategorySet set = 0;
  for (size_t i = 0; i < std::size(CATEGORIES); ++i) {
    const std::string_view cat = CATEGORIES[i];
    const bool major = key.size() == 1 && lower(cat[0]) == key[0];
    const bool exact = key.size() == 2 && lower(cat[0]) == key[0] && lower(cat[1]) == key[1];
    if (major || exact) set |= CategorySet{1} << i;
  }
  if (set == 0) return std::nullopt;
  return set;
}

// "14.0.0" as 1400; an unreadable version as 0, which widens by everything listed.
int release_number(std::string_view version) {
  int major = 0, minor = 0;
  size_t i = 0;
  for (; i < version.size() && version[i] >= '0' && version[i] <= '9'; ++i) major = major * 10 + (version[i] - '0');
  if (i < version.size() && version[i] == '.')
    for (++i; i < version.size() && version[i] >= '0' && version[i] <= '9'; ++i) minor = minor * 10 + (version[i] - '0');
  return major * 100 + minor;
}

void append_code_point(std::string& out, uint32_t c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "\\x{%X}", c);
  out += buf;
}

// Class items (no brackets) for the code points of `set` assigned after the engine's release.
std::string additions(CategorySet set, int engine_release) {
  std::string out;
  bool open = false;
  uint32_t first = 0, last = 0;
  auto flush = [&] {
    if (!open) return;
    append_code_point(out, first);
    if (last != first) {
      out += '-';
      append_code_point(out, last);
    }
  };
  for (const unicode_tables::AssignedRange& r : unicode_tables::recent_assignments) {
    if (r.major * 100 + r.minor <= engine_release) continue;
    if ((category_bit(std::string_view(r.category, 2)) & set) == 0) continue;
    if (open && r.first == last + 1) {
      last = r.last;
      continue;
    }
    flush();
    open = true;
    first = r.first;
    last = r.last;
  }
  flush();
  return out;
}

// White_Space as class items.
constexpr std::string_view SPACE_ITEMS =
    "\\t-\\r\\x{20}\\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}";
// The one code point the engine's \s takes that White_Space does not.
constexpr std::string_view NOT_SPACE_EXTRA = "\\x{180E}";

}  // namespace

std::string widen_unicode_classes(std::string_view p, std::string_view engine_version) {
  const int engine = release_number(engine_version);
  std::string out;
  out.reserve(p.size());
  bool in_class = false;
  size_t i = 0;
  // A category escape: `original` is its text, `name` the property, `negated` for \P or \p{^..}.
  auto category_escape = [&](std::string_view original, std::string_view name, bool negated) {
    const std::optional<CategorySet> set = categories_named(name);
    const std::string add = set ? additions(*set, engine) : std::string();
    if (add.empty() || (in_class && negated)) {
      out += original;
    } else if (in_class) {
      out += original;
      out += add;
    } else {
      out += negated ? "[^\\p{" : "[\\p{";
      out += name;
      out += '}';
      out += add;
      out += ']';
    }
  };
  while (i < p.size()) {
    const char c = p[i];
    if (c == '\\' && i + 1 < p.size()) {
      const char e = p[i + 1];
      if (e == 'Q') {  // quoted literal up to \E
        const size_t end = p.find("\\E", i + 2);
        const size_t stop = end == std::string_view::npos ? p.size() : end + 2;
        out += p.substr(i, stop - i);
        i = stop;
      } else if (e == 'p' || e == 'P') {
        size_t stop;
        std::string_view name;
        if (i + 2 < p.size() && p[i + 2] == '{') {
          const size_t close = p.find('}', i + 3);
          if (close == std::string_view::npos) {  // malformed: the engine reports it
            out += p.substr(i);
            break;
          }
          name = p.substr(i + 3, close - (i + 3));
          stop = close + 1;
        } else {
          name = p.substr(i + 2, 1);
          stop = i + 3;
        }
        bool negated = e == 'P';
        if (!name.empty() && name[0] == '^') {
          negated = !negated;
          name.remove_prefix(1);
        }
        category_escape(p.substr(i, stop - i), name, negated);
        i = stop;
      } else if (e == 'd' || e == 'D') {
        category_escape(p.substr(i, 2), "Nd", e == 'D');
        i += 2;
      } else if (e == 's') {
        if (!in_class) out += '[';
        out += SPACE_ITEMS;
        if (!in_class) out += ']';
        i += 2;
      } else if (e == 'S') {
        if (!in_class) out += '[';
        out += "\\S";
        out += NOT_SPACE_EXTRA;
        if (!in_class) out += ']';
        i += 2;
      } else if (e == 'c' && i + 2 < p.size()) {  // \cX takes one more character, which may be a backslash
        out += p.substr(i, 3);
        i += 3;
      } else {
        out += p.substr(i, 2);
        i += 2;
      }
    } else if (in_class) {
      if (c == '[' && i + 1 < p.size() && p[i + 1] == ':') {  // POSIX class, copied whole
        const size_t end = p.find(":]", i + 2);
        const size_t stop = end == std::string_view::npos ? i + 1 : end + 2;
        out += p.substr(i, stop - i);
        i = stop;
      } else {
        if (c == ']') in_class = false;
        out += c;
        ++i;
      }
    } else if (c == '[') {
      // A ']' right after the opening (or after '^') is a literal member.
      in_class = true;
      out += c;
      ++i;
      if (i < p.size() && p[i] == '^') out += p[i++];
      if (i < p.size() && p[i] == ']') out += p[i++];
    } else if (c == '(' && p.substr(i, 3) == "(?#") {  // comment, copied whole
      const size_t end = p.find(')', i);
      const size_t stop = end == std::string_view::npos ? p.size() : end + 1;
      out += p.substr(i, stop - i);
      i = stop;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

}  // namespace velkorin
