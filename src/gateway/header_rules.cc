/*
 * Rewrites a request's headers in place from a table of rules. UpdateHeaders visits the rules in
 * name order, passes over the two client address headers, and has getHeaderAction classify each
 * remaining value. The action decides whether the canonically spelled header is set, emptied or
 * removed, or whether a pair joins the Cookie header. A later call works on the result of earlier
 * ones, so its rules can override theirs.
 */
#include "gateway/header_rules.h"

#include <cctype>

#include "http/head.h"

namespace ph::gateway {

namespace {

constexpr std::string_view kEmptyMarker = "_EMPTY_";
constexpr std::string_view kDeleteMarker = "_DELETE_";
constexpr std::string_view kCookieAddMarker = "_COOKIE_ADD_";
constexpr std::string_view kCookieDeleteMarker = "_COOKIE_DELETE_";
constexpr std::string_view kCookieEmptyMarker = "_COOKIE_EMPTY_";

std::string_view Trim(std::string_view s) {
  const std::string_view blanks = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(blanks);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(blanks);
  return s.substr(b, e - b + 1);
}

bool StartsWithIgnoreCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && http::EqualsIgnoreCase(s.substr(0, prefix.size()), prefix);
}

}  // namespace

HeaderAction getHeaderAction(std::string_view value) {
  std::string_view v = Trim(value);
  // These two markers must match exactly, so "_empty_" is an ordinary value and is sent as
  // written.
  if (v == kEmptyMarker) return HeaderAction::kEmpty;
  if (v == kDeleteMarker) return HeaderAction::kDelete;
  if (StartsWithIgnoreCase(v, kCookieAddMarker)) return HeaderAction::kCookieAdd;
  if (StartsWithIgnoreCase(v, kCookieDeleteMarker) || StartsWithIgnoreCase(v, kCookieEmptyMarker)) {
    return HeaderAction::kCookieIgnore;
  }
  return HeaderAction::kSet;
}

std::string CanonicalHeaderKey(std::string_view name) {
  for (char c : name) {
    if (!http::IsTokenChar(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    unsigned char u = static_cast<unsigned char>(c);
    c = static_cast<char>(upper ? std::toupper(u) : std::tolower(u));
    // Only a hyphen raises the next letter, and the others are lowered: "x-API-key" becomes
    // "X-Api-Key".
    upper = c == '-';
  }
  return out;
}

void UpdateHeaders(http::Request& request, const HeaderRules& rules) {
  for (const auto& [name, value] : rules) {
    if (http::EqualsIgnoreCase(name, "x-real-ip") ||
        http::EqualsIgnoreCase(name, "x-forwarded-for")) {
      continue;
    }
    if (http::EqualsIgnoreCase(name, "host")) {
      request.host = value;
      request.headers.Set("Host", value);
    }
    std::string key = CanonicalHeaderKey(name);
    switch (getHeaderAction(value)) {
      case HeaderAction::kEmpty:
        request.headers.Set(key, "");
        break;
      case HeaderAction::kDelete:
        request.headers.Del(key);
        break;
      case HeaderAction::kCookieAdd: {
        // The cookie takes the rule name as written, not the canonical key, because cookie names
        // are case-sensitive. Rule "sid" with "_COOKIE_ADD_42" turns "a=1" into "a=1; sid=42".
        std::string cookie = name + "=" + std::string(Trim(value).substr(kCookieAddMarker.size()));
        std::string existing(request.headers.Get("Cookie"));
        request.headers.Set("Cookie", existing.empty() ? cookie : existing + "; " + cookie);
        break;
      }
      case HeaderAction::kCookieIgnore:
        break;
      case HeaderAction::kSet:
        // The untrimmed value is stored; trimming serves only to recognise markers.
        request.headers.Set(key, value);
        break;
    }
  }
}

}  // namespace ph::gateway
