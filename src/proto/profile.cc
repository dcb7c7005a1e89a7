/*
 * Builds, checks and parses the system profile message: one schema byte, 1 or 2, followed by a
 * JSON profile. Encoding with any schema other than 2 first narrows the profile to the schema-1
 * fields with Schema1, validates it and writes it with WriteProfile. Decoding checks the size, the
 * schema byte and UTF-8, parses the first JSON value and reads it with ReadProfile, which refuses
 * members the schema lacks. It then rejects trailing non-whitespace and runs Validate, so both
 * directions apply the same bounds. Profile::Text separately cleans raw strings into a form
 * ValidText accepts.
 */
#include "proto/profile.h"

#include <arpa/inet.h>

#include <cctype>

#include "base/json.h"
#include "base/utf8.h"

namespace kiv::proto {
namespace {

namespace json = base::json;

// Caps on list lengths and values. kMaxTextRunes counts runes, not bytes, and the serialized JSON
// must stay strictly below kMaxProfileJSON.
constexpr size_t kMaxDisks = 32;
constexpr size_t kMaxNetworks = 64;
constexpr size_t kMaxGPUs = 16;
constexpr size_t kMaxDisplays = 16;
constexpr uint32_t kMaxCores = 65536;
constexpr uint64_t kMaxLastBoot = 253402300799;
constexpr size_t kMaxGateways = 8;
constexpr size_t kMaxAddresses = 64;
constexpr size_t kMaxTextRunes = 256;
constexpr size_t kMaxProfileJSON = 65536;

// C0 controls, DEL and C1 controls. Unlike presentation names, U+2028 and U+2029 pass.
bool Control(char32_t r) { return r < 0x20 || (r >= 0x7F && r <= 0x9F); }

// Empty text passes, which lets every optional text field stay empty.
bool ValidText(std::string_view text) {
  if (!base::utf8::Valid(text) || base::utf8::RuneCount(text) > kMaxTextRunes) return false;
  while (!text.empty()) {
    const base::utf8::Decoded d = base::utf8::DecodeRune(text);
    if (Control(d.rune)) return false;
    text.remove_prefix(d.size);
  }
  return true;
}

// A textual IPv4 or IPv6 address, cut before any "%" zone.
bool ValidIP(std::string_view text) {
  // The copy gives inet_pton a NUL-terminated string, and the cut drops a zone. For example,
  // "fe80::1%eth0" is checked as "fe80::1", and text without "%" is kept whole.
  const std::string address(text.substr(0, text.find('%')));
  unsigned char buffer[16];
  return inet_pton(AF_INET, address.c_str(), buffer) == 1 ||
         inet_pton(AF_INET6, address.c_str(), buffer) == 1;
}

// An empty string passes, but ValidMAC only passes substrings of full group length.
bool HexDigits(std::string_view s) {
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// A hardware address of 6, 8 or 20 bytes: pairs of hex digits joined by ":"
// or "-", or groups of four joined by ".".
bool ValidMAC(std::string_view mac) {
  // The 14-character minimum (three dotted groups) also keeps mac[2] and mac[4] in range.
  if (mac.size() < 14) return false;
  if (mac[2] == ':' || mac[2] == '-') {
    // n pairs with n-1 separators make 3n-1 characters. For example, 6 bytes give 17 characters
    // and (17+1)/3 = 6. Every separator must equal the first one.
    if ((mac.size() + 1) % 3 != 0) return false;
    const size_t n = (mac.size() + 1) / 3;
    if (n != 6 && n != 8 && n != 20) return false;
    for (size_t i = 0; i < n; ++i) {
      if (!HexDigits(mac.substr(3 * i, 2))) return false;
      if (i + 1 < n && mac[3 * i + 2] != mac[2]) return false;
    }
    return true;
  }
  if (mac[4] == '.') {
    if ((mac.size() + 1) % 5 != 0) return false;
    // Each dotted group of four hex digits is 2 bytes. For example, 14 characters give (14+1)/5 =
    // 3 groups, so n = 6.
    const size_t n = 2 * (mac.size() + 1) / 5;
    if (n != 6 && n != 8 && n != 20) return false;
    for (size_t i = 0; i < n / 2; ++i) {
      if (!HexDigits(mac.substr(5 * i, 4))) return false;
      if (i + 1 < n / 2 && mac[5 * i + 4] != '.') return false;
    }
    return true;
  }
  return false;
}

// Empty lists are left out entirely instead of being written as [].
void WriteStrings(json::Writer& w, std::string_view name, const std::vector<std::string>& list) {
  if (!list.empty()) w.ListMember(name, &list);
}

// Member names here must match the lists in ReadProfile, or a profile written here would be
// refused on reading. Empty scalars and empty lists are omitted, but "mount", GPU "name", the
// display sizes and "percent" are always written.
void WriteProfile(json::Writer& w, const Profile& p) {
  w.BeginObject()
      .MemberOmitEmpty("os", p.OS)
      .MemberOmitEmpty("os_version", p.OSVersion)
      .MemberOmitEmpty("os_build", p.OSBuild)
      .MemberOmitEmpty("last_boot", p.LastBoot)
      .MemberOmitEmpty("agent_version", p.AgentVersion)
      .MemberOmitEmpty("manufacturer", p.Manufacturer)
      .MemberOmitEmpty("model", p.Model)
      .MemberOmitEmpty("cpu", p.CPU)
      .MemberOmitEmpty("cores", p.Cores)
      .MemberOmitEmpty("ram", p.RAM);
  if (!p.Disks.empty()) {
    w.Key("disks").BeginArray();
    for (const Disk& d : p.Disks) {
      w.BeginObject().Member("mount", d.Mount).MemberOmitEmpty("size", d.Size);
      // Free is written whenever it is set, even at 0, so an absent value and a zero value stay
      // distinct.
      if (d.Free) w.Member("free", *d.Free);
      w.MemberOmitEmpty("media", d.Media).EndObject();
    }
    w.EndArray();
  }
  if (!p.Networks.empty()) {
    w.Key("networks").BeginArray();
    for (const Network& n : p.Networks) {
      w.BeginObject();
      WriteStrings(w, "ips", n.IPs);
      w.MemberOmitEmpty("mac", n.MAC).MemberOmitEmpty("name", n.Name).MemberOmitEmpty("speed",
                                                                                       n.Speed);
      WriteStrings(w, "gateways", n.Gateways);
      w.MemberOmitEmpty("wifi", n.WiFi).EndObject();
    }
    w.EndArray();
  }
  w.MemberOmitEmpty("user", p.User);
  if (!p.GPUs.empty()) {
    w.Key("gpus").BeginArray();
    for (const GPU& g : p.GPUs) {
      w.BeginObject().Member("name", g.Name).MemberOmitEmpty("driver", g.Driver).EndObject();
    }
    w.EndArray();
  }
  if (!p.Displays.empty()) {
    w.Key("displays").BeginArray();
    for (const Display& d : p.Displays) {
      w.BeginObject()
          .Member("width", d.Width)
          .Member("height", d.Height)
          .MemberOmitEmpty("scale", d.Scale)
          .MemberOmitEmpty("refresh", d.Refresh)
          .MemberOmitEmpty("primary", d.Primary)
          .EndObject();
    }
    w.EndArray();
  }
  if (p.Power) {
    w.Key("power")
        .BeginObject()
        .Member("percent", p.Power->Percent)
        .MemberOmitEmpty("on_ac", p.Power->OnAC)
        .EndObject();
  }
  w.EndObject();
}

// Reads a list member whose elements are objects, each with read.
template <class T, class ReadFn>
base::Error ReadList(const json::Object& o, std::string_view name, std::vector<T>* out,
                     ReadFn read) {
  const json::Json* list = o.Find(name);
  if (list == nullptr) return base::Error();
  if (!list->is_array()) return json::TypeError(*list, "array", json::Object::MemberName(name));
  for (const json::Json& item : *list) {
    KIV_ASSIGN_OR_RETURN(json::Object element, json::Object::From(item));
    T value;
    KIV_RETURN_IF_ERROR(read(element, &value));
    out->push_back(std::move(value));
  }
  return base::Error();
}

// Reads a profile, refusing members that the schema does not have.
base::Error ReadProfile(const json::Object& o, int schema, Profile* p) {
  const bool full = schema == 2;
  if (full) {
    KIV_RETURN_IF_ERROR(o.RefuseUnknown({"os", "os_version", "os_build", "last_boot",
                                         "agent_version", "manufacturer", "model", "cpu", "cores",
                                         "ram", "disks", "networks", "user", "gpus", "displays",
                                         "power"}));
  } else {
    KIV_RETURN_IF_ERROR(o.RefuseUnknown({"os", "os_version", "os_build", "last_boot",
                                         "agent_version", "manufacturer", "model", "cpu", "cores",
                                         "ram", "disks", "networks", "user"}));
  }
  KIV_RETURN_IF_ERROR(o.Get("os", &p->OS));
  KIV_RETURN_IF_ERROR(o.Get("os_version", &p->OSVersion));
  KIV_RETURN_IF_ERROR(o.Get("os_build", &p->OSBuild));
  KIV_RETURN_IF_ERROR(o.Get("last_boot", &p->LastBoot));
  KIV_RETURN_IF_ERROR(o.Get("agent_version", &p->AgentVersion));
  KIV_RETURN_IF_ERROR(o.Get("manufacturer", &p->Manufacturer));
  KIV_RETURN_IF_ERROR(o.Get("model", &p->Model));
  KIV_RETURN_IF_ERROR(o.Get("cpu", &p->CPU));
  KIV_RETURN_IF_ERROR(o.Get("cores", &p->Cores));
  KIV_RETURN_IF_ERROR(o.Get("ram", &p->RAM));
  auto readDisk = [full](const json::Object& d, Disk* disk) {
    KIV_RETURN_IF_ERROR(full ? d.RefuseUnknown({"mount", "size", "free", "media"})
                             : d.RefuseUnknown({"mount", "size", "free"}));
    KIV_RETURN_IF_ERROR(d.Get("mount", &disk->Mount));
    KIV_RETURN_IF_ERROR(d.Get("size", &disk->Size));
    // Reading into a local and assigning it sets Free only when the member exists, which keeps an
    // absent value apart from zero.
    if (d.Has("free")) {
      uint64_t free = 0;
      KIV_RETURN_IF_ERROR(d.Get("free", &free));
      disk->Free = free;
    }
    return d.Get("media", &disk->Media);
  };
  // In schema 1, RefuseUnknown has already refused name, speed, gateways and wifi, so the reads
  // after it leave those fields unset.
  auto readNetwork = [full](const json::Object& n, Network* net) {
    KIV_RETURN_IF_ERROR(full ? n.RefuseUnknown({"ips", "mac", "name", "speed", "gateways", "wifi"})
                             : n.RefuseUnknown({"ips", "mac"}));
    KIV_RETURN_IF_ERROR(n.Get("ips", &net->IPs));
    KIV_RETURN_IF_ERROR(n.Get("mac", &net->MAC));
    KIV_RETURN_IF_ERROR(n.Get("name", &net->Name));
    KIV_RETURN_IF_ERROR(n.Get("speed", &net->Speed));
    KIV_RETURN_IF_ERROR(n.Get("gateways", &net->Gateways));
    return n.Get("wifi", &net->WiFi);
  };
  auto readGPU = [](const json::Object& g, GPU* gpu) {
    KIV_RETURN_IF_ERROR(g.RefuseUnknown({"name", "driver"}));
    KIV_RETURN_IF_ERROR(g.Get("name", &gpu->Name));
    return g.Get("driver", &gpu->Driver);
  };
  auto readDisplay = [](const json::Object& d, Display* display) {
    KIV_RETURN_IF_ERROR(d.RefuseUnknown({"width", "height", "scale", "refresh", "primary"}));
    KIV_RETURN_IF_ERROR(d.Get("width", &display->Width));
    KIV_RETURN_IF_ERROR(d.Get("height", &display->Height));
    KIV_RETURN_IF_ERROR(d.Get("scale", &display->Scale));
    KIV_RETURN_IF_ERROR(d.Get("refresh", &display->Refresh));
    return d.Get("primary", &display->Primary);
  };
  KIV_RETURN_IF_ERROR(ReadList(o, "disks", &p->Disks, readDisk));
  KIV_RETURN_IF_ERROR(ReadList(o, "networks", &p->Networks, readNetwork));
  KIV_RETURN_IF_ERROR(o.Get("user", &p->User));
  KIV_RETURN_IF_ERROR(ReadList(o, "gpus", &p->GPUs, readGPU));
  KIV_RETURN_IF_ERROR(ReadList(o, "displays", &p->Displays, readDisplay));
  // A present "power" member must be an object. Power is created even if it is empty, and Percent
  // and OnAC then keep their default values.
  if (o.Has("power")) {
    KIV_ASSIGN_OR_RETURN(json::Object power, o.GetObject("power"));
    KIV_RETURN_IF_ERROR(power.RefuseUnknown({"percent", "on_ac"}));
    p->Power.emplace();
    KIV_RETURN_IF_ERROR(power.Get("percent", &p->Power->Percent));
    KIV_RETURN_IF_ERROR(power.Get("on_ac", &p->Power->OnAC));
  }
  return base::Error();
}

// Checks counts before contents. The MAC is checked only when one is given, and every IP and
// gateway must parse as IPv4 or IPv6.
base::Error CheckNetwork(const Network& n) {
  if (n.Gateways.size() > kMaxGateways) return base::Error("too many profile gateways");
  for (const std::string& g : n.Gateways) {
    if (!ValidIP(g)) return base::Error("invalid profile gateway");
  }
  if (n.IPs.size() > kMaxAddresses) return base::Error("too many profile addresses");
  if (!n.MAC.empty() && !ValidMAC(n.MAC)) return base::Error("invalid profile MAC");
  for (const std::string& ip : n.IPs) {
    if (!ValidIP(ip)) return base::Error("invalid profile IP");
  }
  return base::Error();
}

// Covers every free-text field, addresses and MAC included. Disk Media is left to Validate, which
// allows only "SSD" or "HDD".
bool TextsValid(const Profile& p) {
  for (const std::string* s : {&p.OS, &p.OSVersion, &p.OSBuild, &p.AgentVersion, &p.Manufacturer,
                               &p.Model, &p.CPU, &p.User}) {
    if (!ValidText(*s)) return false;
  }
  for (const GPU& g : p.GPUs) {
    if (!ValidText(g.Name) || !ValidText(g.Driver)) return false;
  }
  for (const Disk& d : p.Disks) {
    if (!ValidText(d.Mount)) return false;
  }
  for (const Network& n : p.Networks) {
    if (!ValidText(n.MAC) || !ValidText(n.Name) || !ValidText(n.WiFi)) return false;
    for (const std::string& ip : n.IPs) {
      if (!ValidText(ip)) return false;
    }
    for (const std::string& g : n.Gateways) {
      if (!ValidText(g)) return false;
    }
  }
  return true;
}

}  // namespace

// Cleans arbitrary input rather than rejecting it. Undecodable bytes, seen as a one-byte
// replacement rune, are dropped, and controls become spaces. The result is then trimmed and cut to
// kMaxTextRunes runes, so "a\tb" becomes "a b". A correctly encoded replacement character decodes
// with more than one byte and is kept.
std::string Profile::Text(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  while (!text.empty()) {
    const base::utf8::Decoded d = base::utf8::DecodeRune(text);
    const bool invalid = d.rune == base::utf8::kReplacement && d.size == 1;
    if (!invalid) {
      if (Control(d.rune)) {
        clean.push_back(' ');
      } else {
        clean.append(text.substr(0, d.size));
      }
    }
    text.remove_prefix(d.size);
  }
  return std::string(base::utf8::CutRunes(base::utf8::TrimSpace(clean), kMaxTextRunes));
}

// Serializes with WriteProfile. Validate also calls this to measure the size.
std::string Profile::JSON() const {
  json::Writer w;
  WriteProfile(w, *this);
  return w.Take();
}

// Cheap bound checks run first, and the full serialization for the size limit runs last. If
// LastBoot is signed, the cast turns a negative value into a large unsigned one, which then fails
// the bound.
base::Error Profile::Validate() const {
  if (Disks.size() > kMaxDisks || Networks.size() > kMaxNetworks || GPUs.size() > kMaxGPUs ||
      Displays.size() > kMaxDisplays || Cores > kMaxCores ||
      static_cast<uint64_t>(LastBoot) > kMaxLastBoot) {
    return base::Error("invalid profile bounds");
  }
  if (Power && Power->Percent > 100) return base::Error("invalid profile power");
  for (const GPU& g : GPUs) {
    if (g.Name.empty()) return base::Error("invalid profile GPU");
  }
  for (const Display& d : Displays) {
    if (d.Width < 1 || d.Width > 65535 || d.Height < 1 || d.Height > 65535 || d.Scale > 1000 ||
        d.Refresh > 1000) {
      return base::Error("invalid profile display");
    }
  }
  for (const Disk& d : Disks) {
    // Free may exceed Size only when Size is 0, which the check treats as unknown.
    if (d.Mount.empty() || (d.Free && d.Size != 0 && *d.Free > d.Size) ||
        (!d.Media.empty() && d.Media != "SSD" && d.Media != "HDD")) {
      return base::Error("invalid profile disk");
    }
  }
  for (const Network& n : Networks) KIV_RETURN_IF_ERROR(CheckNetwork(n));
  if (!TextsValid(*this)) return base::Error("invalid profile text");
  if (JSON().size() >= kMaxProfileJSON) return base::Error("profile too large");
  return base::Error();
}

// Copies only the schema-1 fields. Disks lose media, networks keep only IPs and MAC, and GPUs,
// displays and power are dropped, so a schema-1 encoding writes nothing that ReadProfile would
// refuse for schema 1.
Profile Profile::Schema1() const {
  Profile p;
  p.OS = OS;
  p.OSVersion = OSVersion;
  p.OSBuild = OSBuild;
  p.LastBoot = LastBoot;
  p.AgentVersion = AgentVersion;
  p.Manufacturer = Manufacturer;
  p.Model = Model;
  p.CPU = CPU;
  p.Cores = Cores;
  p.RAM = RAM;
  p.User = User;
  for (const Disk& d : Disks) p.Disks.push_back(Disk{d.Mount, d.Size, d.Free, ""});
  for (const Network& n : Networks) p.Networks.push_back(Network{n.IPs, n.MAC, "", 0, {}, ""});
  return p;
}

// Schemas 0 and 1 both send the schema-1 copy with byte 1, and anything above 2 is refused. The
// copy that is actually sent is the one validated. Bytes are appended to out.
base::Error SystemProfile::encodePayload(std::vector<uint8_t>& out) const {
  if (Schema > 2) return base::Error("proto: invalid system profile schema");
  const proto::Profile sent = Schema == 2 ? Profile : Profile.Schema1();
  KIV_RETURN_IF_ERROR(sent.Validate());
  const std::string text = sent.JSON();
  out.reserve(out.size() + 1 + text.size());
  out.push_back(Schema == 2 ? 2 : 1);
  out.insert(out.end(), text.begin(), text.end());
  return base::Error();
}

base::Result<SystemProfile> SystemProfile::Decode(const Bytes& payload) {
  const base::Error invalid("proto: invalid system profile schema");
  // Three bytes is the smallest payload: the schema byte plus "{}".
  if (payload.size() < 3 || payload.size() > ReadLimit(kType)) return invalid;
  const uint8_t schema = payload.data()[0];
  const std::string_view text = payload.text().substr(1);
  if (!base::utf8::Valid(text) || (schema != 1 && schema != 2)) return invalid;
  KIV_ASSIGN_OR_RETURN(json::FirstValue first, json::ParseFirst(text));
  KIV_ASSIGN_OR_RETURN(json::Object object, json::Object::From(first.value));
  SystemProfile message;
  message.Schema = schema;
  KIV_RETURN_IF_ERROR(ReadProfile(object, schema, &message.Profile));
  // Trailing text is checked only after ReadProfile, so member errors are reported first, and
  // whitespace after the object is allowed.
  if (first.rest.find_first_not_of(" \t\r\n") != std::string_view::npos) {
    return base::Error("proto: trailing system profile data");
  }
  // Validation runs last, on the fully read profile, with the same rules the encoder applies.
  KIV_RETURN_IF_ERROR(message.Profile.Validate());
  return message;
}

}  // namespace kiv::proto
