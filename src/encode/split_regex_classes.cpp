#include "encode/split_regex_classes.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <utility>
#include <vector>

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
  // Alphabetic is the letters, the letter numbers and Other_Alphabetic, whose
  // new members (vowel signs, mostly) are marks: the references' \w, written
  // out for the engine, lists \p{M} beside it.
  if (key == "alphabetic" || key == "alpha") return letters | category_bit("Nl");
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

// The ranges of `set` assigned after the engine's release, merged, in order.
void collect_additions(CategorySet set, int engine_release, std::vector<std::pair<uint32_t, uint32_t>>& out) {
  for (const unicode_tables::AssignedRange& r : unicode_tables::recent_assignments) {
    if (r.major * 100 + r.minor <= engine_release) continue;
    if ((category_bit(std::string_view(r.category, 2)) & set) == 0) continue;
    out.emplace_back(r.first, r.last);
  }
}

// A class of the ranges (which may come from several escapes), as "[...]".
std::string class_of(std::vector<std::pair<uint32_t, uint32_t>> ranges) {
  std::sort(ranges.begin(), ranges.end());
  std::string out = "[";
  for (size_t k = 0; k < ranges.size();) {
    auto [first, last] = ranges[k];
    for (++k; k < ranges.size() && ranges[k].first <= last + 1; ++k) last = std::max(last, ranges[k].second);
    append_code_point(out, first);
    if (last != first) {
      out += '-';
      append_code_point(out, last);
    }
  }
  out += ']';
  return out;
}

// White_Space as class items.
constexpr std::string_view SPACE_ITEMS =
    "\\t-\\r\\x{20}\\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}";
// The one code point the engine's \s takes that White_Space does not.
constexpr std::string_view NOT_SPACE_EXTRA = "\\x{180E}";

// One escape at p[i] (a backslash with a character after it), for use
// outside a class (`in_class` false) or inside one.
struct Escape {
  size_t end;              // just past the escape
  std::string text;        // what the engine is given for it
  std::optional<CategorySet> categories;  // a category escape: the categories it names
  bool negated = false;
};

Escape read_escape(std::string_view p, size_t i, bool in_class) {
  const char e = p[i + 1];
  if (e == 'Q') {  // quoted literal up to \E
    const size_t close = p.find("\\E", i + 2);
    const size_t end = close == std::string_view::npos ? p.size() : close + 2;
    return {end, std::string(p.substr(i, end - i))};
  }
  if (e == 'p' || e == 'P') {
    size_t end;
    std::string_view name;
    if (i + 2 < p.size() && p[i + 2] == '{') {
      const size_t close = p.find('}', i + 3);
      if (close == std::string_view::npos) return {p.size(), std::string(p.substr(i))};  // the engine reports it
      name = p.substr(i + 3, close - (i + 3));
      end = close + 1;
    } else {
      name = p.substr(i + 2, 1);
      end = i + 3;
    }
    bool negated = e == 'P';
    if (!name.empty() && name[0] == '^') {
      negated = !negated;
      name.remove_prefix(1);
    }
    return {end, std::string(p.substr(i, end - i)), categories_named(name), negated};
  }
  if (e == 'd' || e == 'D') return {i + 2, std::string(p.substr(i, 2)), category_bit("Nd"), e == 'D'};
  if (e == 's') return {i + 2, in_class ? std::string(SPACE_ITEMS) : "[" + std::string(SPACE_ITEMS) + "]"};
  if (e == 'S') {
    const std::string items = "\\S" + std::string(NOT_SPACE_EXTRA);
    return {i + 2, in_class ? items : "[" + items + "]"};
  }
  if (e == 'c' && i + 2 < p.size()) return {i + 3, std::string(p.substr(i, 3))};  // \cX: X may be a backslash
  return {i + 2, std::string(p.substr(i, 2))};
}

}  // namespace

// The additions go beside the engine's own classes rather than into them: a
// class that holds a property and ranges tests every range for each
// character it does not take, and costs a third of the splitting speed, while
// a class of ranges alone rejects characters below U+0100 at once.
std::string widen_unicode_classes(std::string_view p, std::string_view engine_version) {
  const int engine = release_number(engine_version);
  std::vector<std::pair<uint32_t, uint32_t>> added;
  std::string out;
  out.reserve(p.size());
  size_t i = 0;
  while (i < p.size()) {
    const char c = p[i];
    if (c == '\\' && i + 1 < p.size()) {
      const Escape e = read_escape(p, i, false);
      added.clear();
      if (e.categories) collect_additions(*e.categories, engine, added);
      if (added.empty())
        out += e.text;
      else if (e.negated)
        out += "(?:(?!" + class_of(added) + ")" + e.text + ")";
      else
        out += "(?:" + e.text + "|" + class_of(added) + ")";
      i = e.end;
    } else if (c == '[') {
      // The class is rewritten item by item; the additions of its category
      // escapes are gathered and joined to it from outside.
      std::string body = "[";
      size_t k = i + 1;
      const bool negated = k < p.size() && p[k] == '^';
      if (negated) body += p[k++];
      if (k < p.size() && p[k] == ']') body += p[k++];  // a leading ] is a member
      added.clear();
      bool closed = false;
      while (k < p.size()) {
        const char d = p[k];
        if (d == '\\' && k + 1 < p.size()) {
          const Escape e = read_escape(p, k, true);
          // A negated escape's new members cannot be taken out of the class.
          if (e.categories && !e.negated) collect_additions(*e.categories, engine, added);
          body += e.text;
          k = e.end;
        } else if (d == '[' && k + 1 < p.size() && p[k + 1] == ':') {  // POSIX class, copied whole
          const size_t close = p.find(":]", k + 2);
          const size_t end = close == std::string_view::npos ? k + 1 : close + 2;
          body += p.substr(k, end - k);
          k = end;
        } else {
          body += d;
          ++k;
          if (d == ']') {
            closed = true;
            break;
          }
        }
      }
      if (!closed || added.empty())
        out += body;
      else if (negated)
        out += "(?:(?!" + class_of(added) + ")" + body + ")";
      else
        out += "(?:" + body + "|" + class_of(added) + ")";
      i = k;
    } else if (c == '(' && p.substr(i, 3) == "(?#") {  // comment, copied whole
      const size_t close = p.find(')', i);
      const size_t end = close == std::string_view::npos ? p.size() : close + 1;
      out += p.substr(i, end - i);
      i = end;
    } else {
      out += c;
      ++i;
    }
  }
  return out;
}

}  // namespace velkorin
