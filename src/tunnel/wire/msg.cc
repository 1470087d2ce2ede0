/*
 * Turns message records into JSON bodies and back, and maps type bytes to record kinds. Both
 * directions walk a record's own Fields list, handing it an Encoder or a Decoder whose overloads
 * are picked by member type, so a member is listed once for both. DecodeMessage goes from the type
 * byte through kTypeIndex to a variant alternative, fills a new record with DecodeBody and wraps
 * it as a Message. Parse, type and range problems come back as Error values.
 */
#include "tunnel/wire/msg.h"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <type_traits>
#include <utility>

namespace ph::wire {

namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// KindName indexes this by variant position, so the order must match Message. Surplus names do not
// compile, but a missing or misplaced one does and yields an empty or wrong name.
constexpr std::array<std::string_view, std::variant_size_v<Message>> kKindNames = {
    "Login",
    "LoginResp",
    "NewProxy",
    "NewProxyResp",
    "CloseProxy",
    "NewWorkConn",
    "ReqWorkConn",
    "StartWorkConn",
    "NewVisitorConn",
    "NewVisitorConnResp",
    "Ping",
    "Pong",
    "UDPPacket",
    "NatHoleVisitor",
    "NatHoleClient",
    "NatHoleResp",
    "NatHoleClientDetectOK",
    "NatHoleSid"};

// Type byte -> variant index + 1 (0 = unknown).
constexpr std::array<uint8_t, 256> kTypeIndex = [] {
  // Bytes that no record claims stay 0. Login, at index 0, is stored as 1, which keeps it apart
  // from unknown. Type bytes must be unique, since a later record would silently overwrite an
  // earlier one.
  std::array<uint8_t, 256> table{};
  [&]<size_t... I>(std::index_sequence<I...>) {
    ((table[std::variant_alternative_t<I, Message>::kType] = static_cast<uint8_t>(I + 1)), ...);
  }
  (std::make_index_sequence<std::variant_size_v<Message>>());
  return table;
}();

// ---------------------------------------------------------------------------------------------
// Encoding

OrderedJson EncodeAddr(const UdpAddr& addr) {
  // Members are set directly rather than through Encoder, which would drop a zero port or an empty
  // zone.
  OrderedJson j = OrderedJson::object();
  j["IP"] = addr.ip;
  j["Port"] = addr.port;
  j["Zone"] = addr.zone;
  return j;
}

// Passed to Fields as the visitor and called once per listed member. The ordered JSON type keeps
// insertion order, so the order of the Fields list becomes the order on the wire.
struct Encoder {
  OrderedJson& out;

  void operator()(const char* key, const std::string& value) {
    if (!value.empty()) out[key] = value;
  }
  template <typename Int>
  requires std::is_integral_v<Int> &&(!std::is_same_v<Int, bool>)void operator()(const char* key,
                                                                                 Int value) {
    // Only zero is left out; negative values are written.
    if (value != 0) out[key] = value;
  }
  void operator()(const char* key, bool value) {
    if (value) out[key] = true;
  }
  void operator()(const char* key, const StringMap& value) {
    if (value.empty()) return;
    OrderedJson object = OrderedJson::object();
    for (const auto& [k, v] : value) object[k] = v;  // sorted by key, as std::map iterates
    out[key] = std::move(object);
  }
  void operator()(const char* key, const StringList& value) {
    if (!value.empty()) out[key] = value;
  }
  void operator()(const char* key, const std::optional<UdpAddr>& value) {
    // Presence decides, not content: an address holding only defaults is still written with its
    // three members.
    if (value) out[key] = EncodeAddr(*value);
  }
};

// ---------------------------------------------------------------------------------------------
// Decoding

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    // Only A to Z are folded, so "Run_ID" matches "run_id" while bytes outside ASCII must be
    // identical.
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The member of `object` named `key`, exactly or else ignoring ASCII case; null when absent.
const Json* FindMember(const Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it != object.end()) return &*it;
  // Without an exact match the last folded match wins. Json objects iterate in sorted key order,
  // so with both "RUN_ID" and "Run_id" present, "Run_id" is taken whatever their order in the
  // body.
  const Json* found = nullptr;
  for (auto item = object.begin(); item != object.end(); ++item) {
    if (EqualFoldAscii(item.key(), key)) found = &item.value();
  }
  return found;
}

std::string JsonTypeName(const Json& value) {
  if (value.is_number()) return "number";
  return value.type_name();
}

Error TypeError(const Json& value, std::string_view key, std::string_view want) {
  return Error("json: cannot unmarshal " + JsonTypeName(value) + " into field \"" +
               std::string(key) + "\" of type " + std::string(want));
}

// Stores the number only if it fits Int, and leaves out unchanged otherwise. For uint16_t, 65535
// passes while 65536 and -1 fail. Numbers written with a fraction or exponent are parsed as
// floating point and are refused, even 1.0.
template <typename Int>
bool FitsInteger(const Json& value, Int& out) {
  // This check has to come first, because is_number_integer is also true for unsigned values, and
  // one above the int64_t maximum would turn negative when read as signed.
  if (value.is_number_unsigned()) {
    uint64_t u = value.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<Int>::max())) return false;
    out = static_cast<Int>(u);
    return true;
  }
  if (value.is_number_integer()) {
    int64_t s = value.get<int64_t>();
    if (s < static_cast<int64_t>(std::numeric_limits<Int>::min()) ||
        s > static_cast<int64_t>(std::numeric_limits<Int>::max())) {
      return false;
    }
    out = static_cast<Int>(s);
    return true;
  }
  return false;
}

template <typename Int>
constexpr std::string_view IntName() {
  // These names appear only in error text; int32_t is reported as "int".
  if constexpr (std::is_same_v<Int, int64_t>) return "int64";
  if constexpr (std::is_same_v<Int, int32_t>) return "int";
  if constexpr (std::is_same_v<Int, uint16_t>) return "uint16";
  return "integer";
}

bool ValidIpText(const std::string& text) {
  // Empty text means no address and is accepted. A zone suffix inside the text is not, since the
  // zone has its own member.
  if (text.empty()) return true;
  unsigned char buf[16];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

// The visitor for reading. The first error is kept, and from then on Get returns null, so Fields
// still calls the remaining members but they change nothing. It refers to the parsed JSON, which
// must outlive it.
struct Decoder {
  const Json& object;
  Status status;

  // The member for `key`, or null when absent, JSON null, or an error was met already.
  const Json* Get(std::string_view key) {
    if (!status.ok()) return nullptr;
    const Json* value = FindMember(object, key);
    if (value == nullptr || value->is_null()) return nullptr;
    return value;
  }
  void Fail(Error error) {
    if (status.ok()) status = Status(std::move(error));
  }

  void operator()(const char* key, std::string& out) {
    const Json* value = Get(key);
    if (value == nullptr) return;
    if (!value->is_string()) return Fail(TypeError(*value, key, "string"));
    out = value->get<std::string>();
  }
  template <typename Int>
  requires std::is_integral_v<Int> &&(!std::is_same_v<Int, bool>)void operator()(const char* key,
                                                                                 Int& out) {
    const Json* value = Get(key);
    if (value == nullptr) return;
    if (!FitsInteger(*value, out)) return Fail(TypeError(*value, key, IntName<Int>()));
  }
  void operator()(const char* key, bool& out) {
    const Json* value = Get(key);
    if (value == nullptr) return;
    if (!value->is_boolean()) return Fail(TypeError(*value, key, "bool"));
    out = value->get<bool>();
  }
  void operator()(const char* key, StringMap& out) {
    const Json* value = Get(key);
    if (value == nullptr) return;
    if (!value->is_object()) return Fail(TypeError(*value, key, "map"));
    // Entries are merged into the existing map: keys missing from the body remain, and a null
    // entry keeps an existing value or adds an empty string. Entries stored before a bad one also
    // remain.
    for (auto item = value->begin(); item != value->end(); ++item) {
      if (item->is_null()) {
        out[item.key()];
      } else if (item->is_string()) {
        out.insert_or_assign(item.key(), item->get<std::string>());
      } else {
        return Fail(TypeError(*item, key, "string"));
      }
    }
  }
  void operator()(const char* key, StringList& out) {
    const Json* value = Get(key);
    if (value == nullptr) return;
    if (!value->is_array()) return Fail(TypeError(*value, key, "list"));
    // Unlike a map, a list replaces the old one as a whole, and only once each item has been
    // accepted. A null item becomes an empty string.
    StringList list;
    list.reserve(value->size());
    for (const Json& item : *value) {
      if (item.is_null()) {
        list.emplace_back();
      } else if (item.is_string()) {
        list.push_back(item.get<std::string>());
      } else {
        return Fail(TypeError(item, key, "string"));
      }
    }
    out = std::move(list);
  }
  void operator()(const char* key, std::optional<UdpAddr>& out) {
    const Json* value = Get(key);
    if (value == nullptr) return;
    if (!value->is_object()) return Fail(TypeError(*value, key, "address"));
    // Starts from the address already held, so members missing from the body keep their values.
    // Working on a copy leaves out untouched if a member or the IP check fails. An empty object
    // still makes the address present.
    UdpAddr addr = out.value_or(UdpAddr{});
    Decoder inner{*value, Status::Ok()};
    inner("IP", addr.ip);
    inner("Port", addr.port);
    inner("Zone", addr.zone);
    if (!inner.status.ok()) return Fail(inner.status.error());
    if (!ValidIpText(addr.ip)) return Fail(Error("invalid IP address: " + addr.ip));
    out = std::move(addr);
  }
};

Result<Json> ParseBody(std::string_view body) {
  try {
    // The parser throws on malformed input; catching here keeps the decoding functions to returned
    // errors.
    return Json::parse(body);
  } catch (const Json::exception& e) {
    return Error(std::string("invalid JSON body: ") + e.what());
  }
}

}  // namespace

uint8_t TypeByte(const Message& message) {
  return std::visit([](const auto& m) { return std::decay_t<decltype(m)>::kType; }, message);
}

// The table has 256 entries, so a uint8_t index cannot leave it.
bool IsKnownType(uint8_t type) { return kTypeIndex[type] != 0; }

std::string_view KindName(const Message& message) { return kKindNames[message.index()]; }

std::string EncodeBody(const Message& message) {
  // Starting as an object makes a record without members encode as {} rather than null.
  OrderedJson out = OrderedJson::object();
  std::visit(
      [&](const auto& record) {
        Encoder encoder{out};
        std::decay_t<decltype(record)>::Fields(record, encoder);
      },
      message);
  // Arguments: no indentation, and non-ASCII text kept as UTF-8 instead of escaped. The replace
  // handler matters because the default one throws on invalid UTF-8.
  return out.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

template <typename T>
Status DecodeBody(std::string_view body, T& record) {
  Result<Json> parsed = ParseBody(body);
  if (!parsed.ok()) return parsed.error();
  // A body of null counts as having no members, so the record keeps its values.
  if (parsed->is_null()) return Status::Ok();
  if (!parsed->is_object()) {
    return Error("json: cannot unmarshal " + JsonTypeName(*parsed) + " into a message record");
  }
  Decoder decoder{*parsed, Status::Ok()};
  T::Fields(record, decoder);
  return decoder.status;
}

Result<Message> DecodeMessage(uint8_t type, std::string_view body) {
  uint8_t index = kTypeIndex[type];
  if (index == 0) return Error("message type error");
  // A starting value that the matching alternative below replaces. For 'h' the table gives 11, so
  // only I = 10, Ping, runs its branch.
  Result<Message> result = Error("message type error");
  [&]<size_t... I>(std::index_sequence<I...>) {
    ((I + 1 == index ? (void)([&] {
       std::variant_alternative_t<I, Message> record;
       // If decoding fails, the partly filled record is dropped and only the error is returned.
       Status status = DecodeBody(body, record);
       if (status.ok()) {
         result = Message(std::move(record));
       } else {
         result = status.error();
       }
     }())
                     : (void)0),
     ...);
  }
  (std::make_index_sequence<std::variant_size_v<Message>>());
  return result;
}

// One instantiation per catalogue record.
#define PH_WIRE_DECODE(T) template Status DecodeBody<T>(std::string_view, T&);
// The header only declares the DecodeBody template, so callers in other source files link against
// these instantiations. A new record needs its own line here, besides its place in Message and
// kKindNames.
PH_WIRE_DECODE(Login)
PH_WIRE_DECODE(LoginResp)
PH_WIRE_DECODE(NewProxy)
PH_WIRE_DECODE(NewProxyResp)
PH_WIRE_DECODE(CloseProxy)
PH_WIRE_DECODE(NewWorkConn)
PH_WIRE_DECODE(ReqWorkConn)
PH_WIRE_DECODE(StartWorkConn)
PH_WIRE_DECODE(NewVisitorConn)
PH_WIRE_DECODE(NewVisitorConnResp)
PH_WIRE_DECODE(Ping)
PH_WIRE_DECODE(Pong)
PH_WIRE_DECODE(UDPPacket)
PH_WIRE_DECODE(NatHoleVisitor)
PH_WIRE_DECODE(NatHoleClient)
PH_WIRE_DECODE(NatHoleResp)
PH_WIRE_DECODE(NatHoleClientDetectOK)
PH_WIRE_DECODE(NatHoleSid)
#undef PH_WIRE_DECODE

}  // namespace ph::wire
