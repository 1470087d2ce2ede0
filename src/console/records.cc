/*
 * Converts records to and from JSON, reads settings maps into typed views, and computes a few
 * values, such as host names, from record members. There are two ways of decoding. Records go
 * through ReadFields, where a member of the wrong type throws; settings maps go through
 * DecodeLoose, where a LooseReader walks the view's field table, finds keys by their normalised
 * form and keeps the first failure for a Result.
 */
#include "console/records.h"

#include <cmath>
#include <cstdio>

#include "console/values.h"
#include "net/settings.h"
#include "porthop/build_settings.h"

namespace ph {
void to_json(nlohmann::json& j, const Time& t) { j = t.ToRFC3339(); }
void from_json(const nlohmann::json& j, Time& t) {
  auto parsed = Time::ParseRFC3339(j.get<std::string>());
  // Thrown as an nlohmann exception so that a bad time surfaces like other decoding failures; t
  // keeps its value.
  if (!parsed) throw nlohmann::json::other_error::create(501, parsed.error().message, &j);
  t = *parsed;
}
}  // namespace ph

namespace ph::console {
namespace {

// ReadFields finds no members in a non-object and would leave the record at its defaults without
// an error, so a wrong type has to be refused before it.
void RequireObject(const json& j) {
  if (!j.is_object()) {
    throw json::type_error::create(302, "type must be object, but is " + std::string(j.type_name()),
                                   &j);
  }
}

// Loose readers for settings maps.
Result<std::string> LooseString(const json* v) {
  if (v == nullptr || v->is_null()) return std::string();
  if (v->is_string()) return v->get<std::string>();
  // Booleans become "1" and "0" here, while GetString gives "true" and "false".
  if (v->is_boolean()) return std::string(v->get<bool>() ? "1" : "0");
  if (v->is_number()) return v->dump();
  return Error("expected type 'string', got unconvertible type '" + std::string(v->type_name()) +
               "'");
}

Result<uint64_t> LooseUint(const json* v) {
  if (v == nullptr || v->is_null()) return uint64_t{0};
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  if (v->is_number_integer()) {
    int64_t i = v->get<int64_t>();
    if (i < 0) return Error("cannot parse value as 'uint': " + v->dump() + " is negative");
    return static_cast<uint64_t>(i);
  }
  if (v->is_number_float()) {
    double d = v->get<double>();
    // Whole numbers pass and fractions do not: 30.0 gives 30, 30.5 fails.
    if (d < 0 || d != std::floor(d)) return Error("cannot parse value as 'uint': " + v->dump());
    return static_cast<uint64_t>(d);
  }
  if (v->is_boolean()) return uint64_t{v->get<bool>() ? 1u : 0u};
  if (v->is_string()) {
    std::string s = v->get<std::string>();
    if (s.empty()) return uint64_t{0};
    char* end = nullptr;
    errno = 0;
    // Base 0 lets the text choose its base: "0x1F" is 31 and "010" is 8. strtoull sets errno on
    // failure but does not clear it, hence the reset; it would also wrap "-1" to a huge number,
    // hence the test of the first character.
    unsigned long long n = std::strtoull(s.c_str(), &end, 0);
    if (errno != 0 || *end != '\0' || s[0] == '-') {
      return Error("cannot parse value as 'uint': strconv.ParseUint: parsing \"" + s +
                   "\": invalid syntax");
    }
    return static_cast<uint64_t>(n);
  }
  return Error("expected type 'uint', got unconvertible type '" + std::string(v->type_name()) +
               "'");
}

Result<bool> LooseBool(const json* v) {
  if (v == nullptr || v->is_null()) return false;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number()) return v->get<double>() != 0;
  if (v->is_string()) {
    std::string s = v->get<std::string>();
    if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
    if (s.empty() || s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" ||
        s == "False") {
      return false;
    }
    return Error("cannot parse value as 'bool': strconv.ParseBool: parsing \"" + s +
                 "\": invalid syntax");
  }
  return Error("expected type 'bool', got unconvertible type '" + std::string(v->type_name()) +
               "'");
}

// Sets `out` from the map's value for `key`, or records the first failure in `err`.
template <typename T, typename F>
void Loose(const CustomMap& m, std::string_view key, T& out, F reader, std::optional<Error>& err) {
  // After the first failure nothing more is written. A missing key does not skip the member: the
  // reader gets nullptr, and its empty value overwrites out.
  if (err) return;
  auto r = reader(m.Find(key));
  if (!r) {
    err = Error("'" + std::string(key) + "' " + r.error().message);
    return;
  }
  out = std::move(*r);
}

CustomMap SubMap(const CustomMap& m, std::string_view key, std::optional<Error>& err) {
  CustomMap sub;
  const json* v = m.Find(key);
  if (v == nullptr || v->is_null()) return sub;
  if (!v->is_object()) {
    if (!err) {
      err = Error("'" + std::string(key) + "' expected a map, got '" + std::string(v->type_name()) +
                  "'");
    }
    return sub;
  }
  sub.values = *v;
  return sub;
}

// Walks a typed view's field table over a settings map: texts, booleans and unsigned numbers
// convert loosely, nested views read the sub-map under their key. The first failure is kept in
// `err`; later members are then left alone.
struct LooseReader {
  const CustomMap& m;
  std::optional<Error>& err;

  void operator()(const char* key, std::string& out) { Loose(m, key, out, LooseString, err); }
  void operator()(const char* key, bool& out) { Loose(m, key, out, LooseBool, err); }
  void operator()(const char* key, uint64_t& out) { Loose(m, key, out, LooseUint, err); }
  // Members other than text, bool and uint64_t land here and need a field table of their own, or
  // the call does not compile. The nested reader shares err, so a failure inside also stops the
  // outer walk; its message names the inner key alone.
  template <typename T>
  void operator()(const char* key, T& out) {
    CustomMap sub = SubMap(m, key, err);
    LooseReader inner{sub, err};
    T::Fields(out, inner);
  }
  template <typename T>
  void operator()(const char* key, T& out, unsigned /*options*/) {
    (*this)(key, out);
  }
};

template <typename T>
Result<T> DecodeLoose(const CustomMap& m) {
  T view;
  std::optional<Error> err;
  LooseReader reader{m, err};
  T::Fields(view, reader);
  if (err) return *err;
  return view;
}

std::string Scalar(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "";
  if (v.is_number_float()) {
    double d = v.get<double>();
    char buf[64];
    // Shortest text that reads back to the same number.
    for (int prec = 1; prec <= 17; prec++) {
      std::snprintf(buf, sizeof(buf), "%.*g", prec, d);
      // 0.25 prints as 0.2 at one digit, which reads back differently, and as 0.25 at two. 17
      // digits are enough to identify a double.
      if (std::strtod(buf, nullptr) == d) break;
    }
    return buf;
  }
  return v.dump();
}

}  // namespace

// "Auth-Token.Name" becomes "authtoken/name". Underscores are kept, so "auth_token" and
// "authToken" stay different keys.
std::string NormalizeKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (char c : key) {
    char l = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if ((l >= 'a' && l <= 'z') || (l >= '0' && l <= '9') || l == '_' || l == '/') {
      out += l;
    } else if (l == '.') {
      out += '/';
    }
  }
  return out;
}

const json* CustomMap::Find(std::string_view key) const {
  if (!values.is_object()) return nullptr;
  std::string want = NormalizeKey(key);
  // Iteration is in byte order of the stored keys, so "Secret" wins over "secret". Only top-level
  // keys are compared: "otp.enabled" matches a stored "otp/enabled", not a member of a nested
  // "otp" object. The returned pointer leads into values and is good only until values changes.
  for (auto it = values.begin(); it != values.end(); ++it) {
    if (NormalizeKey(it.key()) == want) return &it.value();
  }
  return nullptr;
}

std::string CustomMap::GetString(std::string_view key) const {
  const json* v = Find(key);
  return v == nullptr ? "" : Scalar(*v);
}

std::string Endpoint::GetFullDomain() const {
  // An empty subdomain and "@" both stand for the bare domain, so no leading dot is written.
  if (wan.SubDomain.empty() || wan.SubDomain == "@") return wan.Domain;
  return wan.SubDomain + "." + wan.Domain;
}

std::string ServerConfig::GetAddress() const { return Worker + "." + settings::BaseDomain(); }

std::string Server::GetServerAddress() const { return Worker + "." + settings::BaseDomain(); }

std::string Server::GetFreeDomain(std::string_view sub) const {
  return std::string(sub) + ".free-tier." + Worker + "." + settings::BaseDomain();
}

// Looks at the date alone; a DataBalance of 0 does not make it false.
bool Balance::IsValid() const { return ValidTill.After(Time::Now()); }

int64_t Limit::GetDataLimit() const { return GetBytes(Data); }

Duration Limit::GetTimeoutDuration() const {
  auto d = ParseDuration(TimeoutDuration);
  if (!d) return std::chrono::hours(2);
  return *d;
}

// A null value is written as {}, so that from_json, which accepts only objects, can read it back.
void to_json(json& j, const CustomMap& m) { j = m.values.is_null() ? json::object() : m.values; }
void from_json(const json& j, CustomMap& m) {
  RequireObject(j);
  m.values = j;
}

// Every record's JSON form comes from its field table; a record decodes from a JSON object only.
#define PH_CONSOLE_JSON(T)                                  \
  void to_json(json& j, const T& v) { j = WriteFields(v); } \
  void from_json(const json& j, T& v) {                     \
    RequireObject(j);                                       \
    ReadFields(j, v);                                       \
  }
// Expands the same list the header declares from, so a record added there gets its definition here
// as well.
PH_CONSOLE_RECORDS(PH_CONSOLE_JSON)
#undef PH_CONSOLE_JSON

Result<AuthProviderAuthPageConfig> DecodeAuthPageConfig(const CustomMap& m) {
  return DecodeLoose<AuthProviderAuthPageConfig>(m);
}
Result<AuthProviderAuthTokenConfig> DecodeAuthTokenConfig(const CustomMap& m) {
  return DecodeLoose<AuthProviderAuthTokenConfig>(m);
}
Result<CertConfigSSL> DecodeCertConfigSSL(const CustomMap& m) {
  return DecodeLoose<CertConfigSSL>(m);
}
Result<CertConfigACME> DecodeCertConfigACME(const CustomMap& m) {
  return DecodeLoose<CertConfigACME>(m);
}

}  // namespace ph::console
