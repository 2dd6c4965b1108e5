#include "daemon/handoff_wire.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string_view>

#include "base/io_error.hpp"
#include "base/unix_socket.hpp"
#include "proto/cbor_reader.hpp"
#include "proto/cbor_writer.hpp"

namespace quorl::daemon::handoff {

namespace {

using base::IoError;
using base::IoErrorKind;
using error::DaemonError;
using proto::cbor::CborReader;
using proto::cbor::Header;
using proto::cbor::HeaderKind;

// A declared array length reserves at most this many replay bytes up front;
// past that the buffer grows as elements arrive.
constexpr std::uint64_t reserve_limit = 1 << 20;

// The entry's fields in the host's order; required ones are checked for in
// this order too, so the first missing one is named.
enum Field : std::uint8_t { Id, Name, Cwd, CreatedAtMs, Pid, Meta, Cols, Rows, Replay, Input, FieldCount };
constexpr std::array<std::string_view, FieldCount> field_names = {
    "id", "name", "cwd", "created_at_ms", "pid", "meta", "cols", "rows", "replay", "input"};
constexpr bool is_optional(Field f) { return f == Name || f == Cwd || f == Input; }

class ManifestReader {
 public:
  explicit ManifestReader(std::span<const std::uint8_t> bytes) : r_(bytes) {}

  [[nodiscard]] const proto::cbor::CborDecodeError& error() const { return r_.error(); }

  bool manifest(HandoffManifest& out) {
    bool have_sessions = false;
    const bool ok = map("struct HandoffManifest", [&](std::string_view key) {
      if (key != "sessions") return r_.skip_value();
      if (have_sessions) return r_.fail_semantic("duplicate field `sessions`");
      have_sessions = true;
      return sessions(out.sessions);
    });
    if (!ok) return false;
    return have_sessions || r_.fail_semantic("missing field `sessions`");
  }

 private:
  // Reads the header of a map or an array (of `kind`, tags before it skipped),
  // holds a level and calls item() once per entry or element.
  template <class Item>
  bool container(HeaderKind kind, std::string_view expected, Item&& item, std::uint64_t* declared = nullptr) {
    Header h;
    if (!r_.read_header_skipping_tags(h)) return false;
    if (!h.is(kind)) return r_.fail_type(proto::cbor::describe(h), expected);
    const auto level = r_.take_level();
    if (!level) return false;
    if (declared != nullptr) *declared = h.indefinite ? 0 : h.arg;
    return r_.for_each_item(h, item);
  }

  // A map whose keys are field names: on_key(name) reads or skips the value.
  template <class OnKey>
  bool map(std::string_view expected, OnKey&& on_key) {
    return container(HeaderKind::Map, expected, [&] {
      std::string_view key;
      return r_.read_name(key) && on_key(key);
    });
  }

  template <class Item>
  bool array(std::string_view expected, Item&& item, std::uint64_t* declared = nullptr) {
    return container(HeaderKind::Array, expected, item, declared);
  }

  bool sessions(std::vector<HandoffSessionEntry>& out) {
    out.clear();
    return array("a sequence", [&] { return entry(out.emplace_back()); });
  }

  bool entry(HandoffSessionEntry& e) {
    std::array<bool, FieldCount> seen{};
    const bool ok = map("struct HandoffSessionEntry", [&](std::string_view key) {
      const auto* it = std::find(field_names.begin(), field_names.end(), key);
      if (it == field_names.end()) return r_.skip_value();
      const auto field = static_cast<Field>(it - field_names.begin());
      if (seen[field]) return r_.fail_semantic("duplicate field `" + std::string(key) + "`");
      seen[field] = true;
      return value(e, field);
    });
    if (!ok) return false;
    for (std::size_t f = 0; f < FieldCount; ++f) {
      if (!seen[f] && !is_optional(static_cast<Field>(f))) {
        return r_.fail_semantic("missing field `" + std::string(field_names[f]) + "`");
      }
    }
    return true;
  }

  bool value(HandoffSessionEntry& e, Field field) {
    switch (field) {
      case Id: return r_.read_text(e.id);
      case Name: return optional_text(e.name);
      case Cwd: return optional_text(e.cwd);
      case CreatedAtMs: return r_.read_u64(e.created_at_ms);
      case Pid: return r_.read_u32(e.pid);
      case Meta: return meta(e.meta);
      case Cols: return r_.read_u16(e.cols);
      case Rows: return r_.read_u16(e.rows);
      case Replay: return byte_values(e.replay);
      case Input: return byte_values(e.input);
      case FieldCount: break;
    }
    return false;
  }

  // Null or undefined right here is none; anything else must be a text.
  bool optional_text(std::optional<std::string>& out) {
    bool absent = false;
    if (!r_.read_absent(absent)) return false;
    if (absent) {
      out.reset();
      return true;
    }
    return r_.read_text(out.emplace());
  }

  bool meta(proto::control::Meta& out) {
    out.clear();
    std::string key;
    std::string val;
    return container(HeaderKind::Map, "a map", [&] {
      if (!r_.read_text(key) || !r_.read_text(val)) return false;
      out.insert_or_assign(std::move(key), std::move(val));
      return true;
    });
  }

  // The host writes the replay as an array of byte values; a byte string
  // means the same.
  bool byte_values(std::vector<std::uint8_t>& out) {
    out.clear();
    Header h;
    if (!r_.peek_header(h)) return false;
    while (h.is(HeaderKind::Tag)) {
      if (!r_.read_header(h) || !r_.peek_header(h)) return false;
    }
    if (h.is(HeaderKind::Bytes)) {
      if (!r_.read_header(h)) return false;
      return r_.read_string(h, [&](std::string_view piece) {
        out.insert(out.end(), piece.begin(), piece.end());
        return true;
      });
    }
    std::uint64_t declared = 0;
    bool reserved = false;
    return array(
        "a sequence",
        [&] {
          if (!reserved) {
            out.reserve(static_cast<std::size_t>(std::min(declared, reserve_limit)));
            reserved = true;
          }
          std::uint64_t b = 0;
          if (!r_.read_u64(b)) return false;
          if (b > 0xFF) return r_.fail_semantic("invalid value: integer `" + std::to_string(b) + "`, expected u8");
          out.push_back(static_cast<std::uint8_t>(b));
          return true;
        },
        &declared);
  }

  CborReader r_;
};

void write_text_field(proto::cbor::CborWriter& w, std::string_view key, const std::optional<std::string>& v) {
  w.text(key);
  if (v) w.text(*v);
  else w.null();
}

}  // namespace

std::vector<std::uint8_t> encode_manifest(const HandoffManifest& manifest) {
  proto::cbor::CborWriter w;
  // Replays take up to twice their size: hundreds of megabytes in a large
  // handoff, not to be copied over and over as the manifest grows.
  std::size_t bound = 64;
  for (const auto& e : manifest.sessions) bound += 2 * e.replay.size() + e.input.size() + 1024;
  w.reserve(bound);
  w.map_head(1);
  w.text("sessions");
  w.array_head(manifest.sessions.size());
  for (const auto& e : manifest.sessions) {
    w.map_head(e.input.empty() ? FieldCount - 1 : FieldCount);
    w.text("id");
    w.text(e.id);
    write_text_field(w, "name", e.name);
    write_text_field(w, "cwd", e.cwd);
    w.text("created_at_ms");
    w.unsigned_int(e.created_at_ms);
    w.text("pid");
    w.unsigned_int(e.pid);
    w.text("meta");
    w.map_head(e.meta.size());
    for (const auto& [key, val] : e.meta) {  // std::map: ascending byte order
      w.text(key);
      w.text(val);
    }
    w.text("cols");
    w.unsigned_int(e.cols);
    w.text("rows");
    w.unsigned_int(e.rows);
    w.text("replay");
    w.byte_values(e.replay);
    if (!e.input.empty()) {
      w.text("input");
      w.byte_string(e.input);
    }
  }
  return w.take();
}

expected<HandoffManifest, DaemonError> decode_manifest(std::span<const std::uint8_t> sidecar) {
  ManifestReader reader(sidecar);
  HandoffManifest out;
  if (!reader.manifest(out)) {
    return unexpected(DaemonError::io(IoError::custom(IoErrorKind::InvalidData, reader.error().to_string())));
  }
  return out;
}

expected<void, DaemonError> check_fd_count(std::size_t entries, std::size_t fds) {
  if (fds == entries + extra_fds) return {};
  return unexpected(DaemonError::io(IoError::custom(
      IoErrorKind::InvalidData, "handoff offered " + std::to_string(entries) + " sessions but " + std::to_string(fds) +
                                    " fds (expected one per session plus the control listener plus the "
                                    "single-daemon lock fd)")));
}

expected<void, DaemonError> write_ack(int stream) {
  const std::uint8_t ack = ack_byte;
  // MSG_NOSIGNAL: a host that has gone is an error here, not a signal.
  while (::send(stream, &ack, 1, MSG_NOSIGNAL) != 1) {
    if (errno != EINTR) return unexpected(DaemonError::io(IoError::last_os_error()));
  }
  return {};
}

expected<void, std::string> read_ack(int stream) {
  if (auto set = base::set_read_timeout(stream, host_ack_timeout); !set) {
    return unexpected("setting handoff ack timeout failed: " + set.error().to_string());
  }
  std::array<std::uint8_t, 1> byte{};
  if (auto read = base::read_exact(stream, byte); !read) {
    return unexpected("no handoff ack within " + std::to_string(host_ack_timeout.count()) +
                      "s: " + read.error().to_string());
  }
  if (byte[0] != ack_byte) return unexpected("unexpected handoff ack byte " + fdpass::byte_text(byte[0]));
  return {};
}

bool refuse_late_ack(int stream) {
  // A send checks the peer's shutdown under the same lock that queues its
  // bytes: an acknowledgement is either queued before this, or refused.
  (void)::shutdown(stream, SHUT_RD);
  std::uint8_t byte = 0;
  ssize_t n;
  do {
    n = ::recv(stream, &byte, 1, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  return n == 1 && byte == ack_byte;
}

}  // namespace quorl::daemon::handoff
