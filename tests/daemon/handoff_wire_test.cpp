// The handoff exchange over real socketpairs: the manifest's exact bytes and
// its tolerant reading, descriptor passing with SCM_RIGHTS (pipes and a real
// pty master travel), every refusal text, and the acknowledgement.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/unix_socket.hpp"
#include "daemon/fdpass.hpp"
#include "daemon/handoff_wire.hpp"
#include "proto/cbor_writer.hpp"

namespace quorl::daemon {
namespace {

using base::UniqueFd;
using Bytes = std::vector<std::uint8_t>;
using handoff::HandoffManifest;
using handoff::HandoffSessionEntry;

// Turns a spaced hex listing into bytes: spaces are dropped, then each pair of digits is read in
// base 16, so "A1 68" gives {0xA1, 0x68}. The i + 1 bound drops an unpaired last digit.
Bytes hex(std::string_view text) {
  Bytes out;
  std::string digits;
  for (const char c : text)
    if (c != ' ') digits += c;
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(std::stoi(digits.substr(i, 2), nullptr, 16));
  return out;
}

// A connected AF_UNIX stream pair, the socket kind SCM_RIGHTS needs. Both ends are close-on-exec
// and owned by UniqueFd, so each test's pair closes when its scope ends. A failed socketpair is
// only recorded by EXPECT, and the test goes on.
struct SocketPair {
  UniqueFd a;
  UniqueFd b;
  SocketPair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    a.reset(fds[0]);
    b.reset(fds[1]);
  }
};

// A close-on-exec pipe. Its ends are the descriptors that get passed, and the kept end shows
// afterwards whether a received copy reaches the same pipe.
struct Pipe {
  UniqueFd read;
  UniqueFd write;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read.reset(fds[0]);
    write.reset(fds[1]);
  }
};

// Counts the process's open descriptors by listing /proc/self/fd, skipping the "." and ".."
// entries. The descriptor opendir holds while listing is counted in every call alike, so
// before-and-after comparisons stay balanced.
std::size_t open_fd_count() {
  std::size_t n = 0;
  DIR* dir = ::opendir("/proc/self/fd");
  while (const dirent* e = ::readdir(dir))
    if (e->d_name[0] != '.') ++n;
  ::closedir(dir);
  return n;
}

// The entry whose exact encoding is one_session_manifest: a null name, empty meta, no waiting
// input and a two-byte replay.
HandoffSessionEntry one_session_entry() {
  return HandoffSessionEntry{.id = "a",
                             .name = std::nullopt,
                             .cwd = "/",
                             .created_at_ms = 1,
                             .pid = 2,
                             .meta = {},
                             .cols = 80,
                             .rows = 24,
                             .replay = {0x1B, 0x41},
                             .input = {}};
}

// The bytes encode_manifest must produce for one_session_entry: a one-key map under "sessions"
// holding an array with one entry map. The tests check both its size and that the encoder
// reproduces it byte for byte.
const Bytes one_session_manifest = hex(
    "A1 68 73 65 73 73 69 6F 6E 73 81 A9 62 69 64 61 61 64 6E 61 6D 65 F6 63 63 77 64 61 2F 6D 63 72 65 61 74 65 64"
    "5F 61 74 5F 6D 73 01 63 70 69 64 02 64 6D 65 74 61 A0 64 63 6F 6C 73 18 50 64 72 6F 77 73 18 18 66 72 65 70 6C"
    "61 79 82 18 1B 18 41");

std::string error_text(const error::DaemonError& e) { return e.to_string(); }

// ---- writing the manifest -------------------------------------------------

TEST(HandoffManifestEncode, OneSessionAndNoSessionsByteForByte) {
  // 81 is also the big-endian length prefix, 0x51, that fdpass writes ahead of these bytes on the
  // stream.
  EXPECT_EQ(one_session_manifest.size(), 81U);
  EXPECT_EQ(handoff::encode_manifest({.sessions = {one_session_entry()}}), one_session_manifest);
  // With no sessions the same "sessions" key is followed by 0x80, the empty array, rather than the
  // key being left out.
  EXPECT_EQ(handoff::encode_manifest({}), hex("A1 68 73 65 73 73 69 6F 6E 73 80"));
}

TEST(HandoffManifestEncode, ReplayBytesMetaOrderAndNulls) {
  HandoffSessionEntry e;
  e.id = "s";
  // The keys are inserted out of order on purpose. The expected bytes show them written in
  // ascending byte order, with the two-byte UTF-8 key after the single-byte ones.
  e.meta = {{"b", "2"}, {"a", "1"}, {"\xC3\xA9", "x"}};
  // These values straddle CBOR's small-integer edge. 0x00 and 0x17 fit in the head byte, while
  // 0x18 and 0xFF take a 0x18 prefix, which gives 00 17 18 18 18 FF.
  e.replay = {0x00, 0x17, 0x18, 0xFF};
  const Bytes bytes = handoff::encode_manifest({.sessions = {e}});
  const std::string s(bytes.begin(), bytes.end());
  // Name and cwd null; meta keys ascending by byte; the replay as small ints.
  EXPECT_NE(s.find("\x64name\xF6\x63" "cwd\xF6"), std::string::npos);
  EXPECT_NE(s.find("\x64meta\xA3\x61" "a\x61" "1\x61" "b\x61" "2\x62\xC3\xA9\x61x"), std::string::npos);
  const Bytes tail = hex("66 72 65 70 6C 61 79 84 00 17 18 18 18 FF");
  // With no waiting input the replay is the last field, so its encoding must end the buffer.
  EXPECT_TRUE(std::equal(tail.begin(), tail.end(), bytes.end() - static_cast<long>(tail.size())));

  e.replay.clear();
  const Bytes empty = handoff::encode_manifest({.sessions = {e}});
  // An empty replay is still written, as the empty array 0x80.
  EXPECT_EQ(empty.back(), 0x80);
}

TEST(HandoffManifestDecode, RoundTripsWhatTheHostWrites) {
  HandoffManifest m;
  m.sessions.push_back(one_session_entry());
  // The values sit at type edges: a timestamp beyond 32 bits, a pid above the signed 32-bit range
  // but within u32, and cols at the u16 maximum.
  HandoffSessionEntry big{.id = "zed", .name = "build", .cwd = std::nullopt, .created_at_ms = 1'700'000'000'123ULL,
                          .pid = 4'000'000'000U, .meta = {{"k", "v"}, {"title", "ünï"}}, .cols = 65535, .rows = 1,
                          .replay = {}, .input = {'l', 's', '\r'}};
  // i * 7 wraps modulo 256, so the replay mixes values below 24, which take one byte each, with
  // values that need the 0x18 prefix.
  for (int i = 0; i < 3000; ++i) big.replay.push_back(static_cast<std::uint8_t>(i * 7));
  m.sessions.push_back(big);
  const Bytes encoded = handoff::encode_manifest(m);
  // Waiting input, where there is some, as a byte string after the replay.
  const Bytes input_tail = hex("65 69 6E 70 75 74 43 6C 73 0D");
  EXPECT_TRUE(std::equal(input_tail.begin(), input_tail.end(), encoded.end() - static_cast<long>(input_tail.size())));
  // One entry has a null name and the other a null cwd, so the equality check covers both
  // optionals in both states.
  auto decoded = handoff::decode_manifest(encoded);
  ASSERT_TRUE(decoded.has_value()) << error_text(decoded.error());
  EXPECT_EQ(*decoded, m);
}

// ---- reading the manifest: the tolerant rules and the refusals -----------

// Builds CBOR with the forms a host never writes (indefinite lengths, tags,
// byte strings), field by field.
struct Cbor {
  Bytes out;
  // Each builder appends to out and returns *this, so calls chain into one buffer.
  Cbor& raw(const Bytes& b) {
    out.insert(out.end(), b.begin(), b.end());
    return *this;
  }
  Cbor& text(std::string_view t) {
    proto::cbor::CborWriter w;
    w.text(t);
    return raw(w.bytes());
  }
  Cbor& uint(std::uint64_t v) {
    proto::cbor::CborWriter w;
    w.unsigned_int(v);
    return raw(w.bytes());
  }
  // Writes only a head of major type m with count v. The caller must then append exactly v items,
  // or v key/value pairs for a map, or the decoder will read the wrong structure.
  Cbor& head(proto::cbor::Major m, std::uint64_t v) {
    proto::cbor::CborWriter w;
    w.head(m, v);
    return raw(w.bytes());
  }
};

using proto::cbor::Major;

// The entry's fields except those named in `skip`, each as key and value.
Cbor entry_fields(const std::vector<std::string>& skip, std::size_t& count) {
  Cbor c;
  count = 0;
  // Skips any key listed in skip and counts each pair it writes. The count is what one_entry puts
  // in the entry's map head.
  auto field = [&](const std::string& key, const Bytes& value) {
    if (std::find(skip.begin(), skip.end(), key) != skip.end()) return;
    c.text(key).raw(value);
    ++count;
  };
  field("id", Cbor().text("x").out);
  field("name", Cbor().text("n").out);
  field("cwd", Cbor().text("/tmp").out);
  field("created_at_ms", Cbor().uint(5).out);
  field("pid", Cbor().uint(6).out);
  field("meta", hex("A0"));
  field("cols", Cbor().uint(7).out);
  field("rows", Cbor().uint(8).out);
  // 82 01 02 is the array [1, 2], the standard entry's replay in TolerantForms.
  field("replay", hex("82 01 02"));
  return c;
}

// A manifest with one entry made of the standard fields minus `skip`, plus
// `extra` appended inside the entry (as whole key/value pairs, counted by
// `extra_pairs`).
Bytes one_entry(const std::vector<std::string>& skip = {}, const Bytes& extra = {}, std::size_t extra_pairs = 0) {
  std::size_t n = 0;
  Cbor fields = entry_fields(skip, n);
  Cbor c;
  // The map head must count the standard pairs plus the extra ones. For example, skipping "pid"
  // leaves n = 8, and one extra pid pair makes a nine-pair map. A duplicate "id" pair with nothing
  // skipped gives ten.
  c.raw(hex("A1")).text("sessions").raw(hex("81")).head(Major::Map, n + extra_pairs).raw(fields.out).raw(extra);
  return c.out;
}

TEST(HandoffManifestDecode, TolerantForms) {
  const HandoffSessionEntry standard{.id = "x", .name = "n", .cwd = "/tmp", .created_at_ms = 5, .pid = 6,
                                     .meta = {}, .cols = 7, .rows = 8, .replay = {1, 2}, .input = {}};
  struct Case {
    std::string what;
    Bytes bytes;
    HandoffSessionEntry want;
  };
  HandoffSessionEntry no_name_cwd = standard;
  no_name_cwd.name.reset();
  no_name_cwd.cwd.reset();
  HandoffSessionEntry bytes_replay = standard;
  bytes_replay.replay = {0x1B, 0x5B, 0x41};
  HandoffSessionEntry with_meta = standard;
  with_meta.meta = {{"a", "1"}};

  // The whole entry with indefinite lengths and tags in front of items.
  std::size_t n = 0;
  Cbor indefinite;
  // C6 puts a tag before the top map. BF opens an indefinite map and 9F an indefinite sessions
  // array. The standard fields follow without replay and meta, which are appended after in other
  // forms.
  indefinite.raw(hex("C6 BF")).text("sessions").raw(hex("9F BF")).raw(entry_fields({"replay", "meta"}, n).out);
  // meta is an indefinite map whose value carries tag C7 in front, and FF closes it.
  indefinite.text("meta").raw(hex("BF")).text("a").raw(hex("C7")).text("1").raw(hex("FF"));
  // D8 20 is a tag with a one-byte argument. The replay behind it is an indefinite array whose
  // element 2 carries tag C1.
  indefinite.text("replay").raw(hex("D8 20 9F 01 C1 02 FF"));
  // Three breaks close the entry map, the sessions array and the top map, in that order.
  indefinite.raw(hex("FF FF FF"));

  // A missing optional field, null (F6) and undefined (F7) all read as absent. A replay given as a
  // definite or chunked byte string reads the same as an integer array. Unknown keys are skipped
  // together with their nested values.
  const std::vector<Case> cases = {
      {"name and cwd absent", one_entry({"name", "cwd"}), no_name_cwd},
      {"name null, cwd undefined",
       one_entry({"name", "cwd"}, Cbor().text("name").raw(hex("F6")).text("cwd").raw(hex("F7")).out, 2), no_name_cwd},
      {"replay as a byte string", one_entry({"replay"}, Cbor().text("replay").raw(hex("43 1B 5B 41")).out, 1),
       bytes_replay},
      {"replay as an indefinite byte string",
       one_entry({"replay"}, Cbor().text("replay").raw(hex("5F 41 1B 42 5B 41 FF")).out, 1), bytes_replay},
      {"unknown keys skipped with nested values",
       one_entry({}, Cbor().text("future").raw(hex("A1 61 6B 82 01 A0")).text("z").raw(hex("F5")).out, 2), standard},
      {"indefinite maps and arrays, tags skipped", indefinite.out, with_meta},
  };
  for (const auto& c : cases) {
    auto decoded = handoff::decode_manifest(c.bytes);
    ASSERT_TRUE(decoded.has_value()) << c.what << ": " << error_text(decoded.error());
    ASSERT_EQ(decoded->sessions.size(), 1U) << c.what;
    EXPECT_EQ(decoded->sessions[0], c.want) << c.what;
  }

  // Unknown top-level keys, and bytes after the item.
  Bytes top = Cbor().raw(hex("A2")).text("version").uint(9).text("sessions").raw(hex("80 FF 00 13")).out;
  // The top map carries an unknown "version" key, and FF 00 13 trails the complete item. The
  // decoder accepts both and reads only the first item.
  auto decoded = handoff::decode_manifest(top);
  ASSERT_TRUE(decoded.has_value()) << error_text(decoded.error());
  EXPECT_TRUE(decoded->sessions.empty());
}

TEST(HandoffManifestDecode, Refusals) {
  struct Case {
    std::string what;
    Bytes bytes;
    std::string text;  // a part of the error's text
  };
  // Every refusal must be an Io error of kind InvalidData with the "daemon: io error: " prefix.
  // The text is matched as a substring. When id and pid are both missing, id is the one named.
  // Counts that claim more bytes than are present end as a short read.
  const std::vector<Case> cases = {
      {"empty sidecar", {}, "failed to fill whole buffer"},
      {"missing pid", one_entry({"pid"}), "missing field `pid`"},
      {"missing id and pid names id", one_entry({"id", "pid"}), "missing field `id`"},
      {"missing replay", one_entry({"replay"}), "missing field `replay`"},
      {"missing sessions", hex("A0"), "missing field `sessions`"},
      {"duplicate id", one_entry({}, Cbor().text("id").text("y").out, 1), "duplicate field `id`"},
      {"duplicate sessions", Cbor().raw(hex("A2")).text("sessions").raw(hex("80")).text("sessions").raw(hex("80")).out,
       "duplicate field `sessions`"},
      {"cols 65536", one_entry({"cols"}, Cbor().text("cols").uint(65536).out, 1), "expected u16"},
      {"pid negative", one_entry({"pid"}, Cbor().text("pid").raw(hex("20")).out, 1), "unexpected negative integer"},
      {"pid over 32 bits", one_entry({"pid"}, Cbor().text("pid").uint(1ULL << 32).out, 1), "expected u32"},
      {"replay element 256", one_entry({"replay"}, Cbor().text("replay").raw(hex("81 19 01 00")).out, 1),
       "integer `256`, expected u8"},
      {"id as a byte string", one_entry({"id"}, Cbor().text("id").raw(hex("41 78")).out, 1), "invalid type: bytes"},
      {"meta value not a text", one_entry({"meta"}, Cbor().text("meta").raw(hex("A1 61 6B 01")).out, 1),
       "invalid type: integer `1`"},
      {"top level an array", hex("81 80"), "invalid type: sequence"},
      {"key not a string", Cbor().raw(hex("A1 01")).raw(hex("80")).out, "invalid type: integer `1`"},
      {"entry count beyond the bytes", Cbor().raw(hex("A1")).text("sessions").raw(hex("9A FF FF FF FF")).out,
       "failed to fill whole buffer"},
      {"replay length beyond the bytes", one_entry({"replay"}, Cbor().text("replay").raw(hex("5A 7F FF FF FF")).out, 1),
       "failed to fill whole buffer"},
  };
  for (const auto& c : cases) {
    auto decoded = handoff::decode_manifest(c.bytes);
    ASSERT_FALSE(decoded.has_value()) << c.what;
    // get_if yields null for any other error variant. The ASSERT stops the case before that null
    // is dereferenced.
    const auto* io = decoded.error().get_if<error::DaemonError::Io>();
    ASSERT_NE(io, nullptr) << c.what;
    EXPECT_EQ(io->error.kind(), base::IoErrorKind::InvalidData) << c.what;
    EXPECT_TRUE(decoded.error().to_string().starts_with("daemon: io error: ")) << c.what;
    EXPECT_NE(decoded.error().to_string().find(c.text), std::string::npos)
        << c.what << ": " << decoded.error().to_string();
  }
}

TEST(HandoffManifestDecode, DeepNestingInAnUnknownKeyIsRefusedNotOverflowed) {
  // 100,000 nested one-element arrays, closed by an empty array, under an unknown key. Even while
  // skipping that value the decoder bounds its depth and reports RecursionLimitExceeded.
  Bytes deep(100'000, 0x81);
  deep.push_back(0x80);
  auto decoded = handoff::decode_manifest(one_entry({}, Cbor().text("deep").raw(deep).out, 1));
  ASSERT_FALSE(decoded.has_value());
  EXPECT_NE(decoded.error().to_string().find("RecursionLimitExceeded"), std::string::npos);
}

// ---- descriptor passing ----------------------------------------------------

TEST(FdPass, StreamCarriesPrefixSidecarAndMarker) {
  SocketPair sp;
  ASSERT_TRUE(fdpass::send_fds(sp.a.get(), one_session_manifest, {}).has_value());
  // Reads exactly the prefix, the sidecar and one marker byte. read_exact fails if fewer bytes
  // arrive.
  Bytes got(4 + one_session_manifest.size() + 1);
  ASSERT_TRUE(base::read_exact(sp.b.get(), got).has_value());
  // The 4-byte big-endian length comes first, then the sidecar. The marker byte 0x06 ends the
  // stream even when no descriptors are attached.
  Bytes want = hex("00 00 00 51");
  want.insert(want.end(), one_session_manifest.begin(), one_session_manifest.end());
  want.push_back(0x06);
  EXPECT_EQ(got, want);
}

TEST(FdPass, DescriptorsArriveInOrderCloseOnExecAndWork) {
  SocketPair sp;
  Pipe first;
  Pipe second;
  // A real pty master travels like a session's.
  UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_TRUE(master.valid());
  ASSERT_EQ(::grantpt(master.get()), 0);
  ASSERT_EQ(::unlockpt(master.get()), 0);
  UniqueFd slave(::open(::ptsname(master.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_TRUE(slave.valid());

  const Bytes sidecar = handoff::encode_manifest({.sessions = {one_session_entry()}});
  // The order is checked by use below: index 0 is the pty master, and 1 and 2 are the write ends
  // of first and second.
  const std::array<int, 3> sent = {master.get(), first.write.get(), second.write.get()};
  ASSERT_TRUE(fdpass::send_fds(sp.a.get(), sidecar, sent).has_value());
  auto got = fdpass::recv_fds(sp.b.get(), fdpass::max_handoff_fds);
  ASSERT_TRUE(got.has_value()) << error_text(got.error());
  EXPECT_EQ(got->sidecar, sidecar);
  ASSERT_EQ(got->fds.size(), 3U);
  for (const auto& fd : got->fds) {
    // Each received copy must be close-on-exec. Because the sender's originals are still open in
    // this process, the copies must also get different numbers.
    EXPECT_EQ(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    for (const int original : sent) EXPECT_NE(fd.get(), original);
  }
  // The sender keeps its own: both ends reach the same open files.
  ASSERT_EQ(::write(got->fds[1].get(), "1", 1), 1);
  ASSERT_EQ(::write(got->fds[2].get(), "2", 1), 1);
  char c = 0;
  ASSERT_EQ(::read(first.read.get(), &c, 1), 1);
  EXPECT_EQ(c, '1');
  ASSERT_EQ(::read(second.read.get(), &c, 1), 1);
  EXPECT_EQ(c, '2');
  // Three bytes written on the slave are read back from received descriptor 0, which shows the pty
  // master travelled first and in working order.
  ASSERT_EQ(::write(slave.get(), "pty", 3), 3);
  char buf[8] = {};
  ASSERT_EQ(::read(got->fds[0].get(), buf, sizeof buf), 3);
  EXPECT_STREQ(buf, "pty");
}

TEST(FdPass, EmptyManifestWithListenerAndLockPassesTheCountCheck) {
  SocketPair sp;
  Pipe listener;
  Pipe lock;
  const std::array<int, 2> sent = {listener.read.get(), lock.read.get()};
  ASSERT_TRUE(fdpass::send_fds(sp.a.get(), handoff::encode_manifest({}), sent).has_value());
  auto got = fdpass::recv_fds(sp.b.get(), fdpass::max_handoff_fds);
  ASSERT_TRUE(got.has_value());
  auto manifest = handoff::decode_manifest(got->sidecar);
  ASSERT_TRUE(manifest.has_value());
  // With zero sessions the count check accepts exactly two descriptors, the control listener and
  // the lock named in its error text.
  EXPECT_TRUE(handoff::check_fd_count(manifest->sessions.size(), got->fds.size()).has_value());
}

TEST(FdPass, MarkerWithoutDescriptorsGivesAnEmptyListThatTheCountCheckRefuses) {
  SocketPair sp;
  // With no descriptors the marker still follows the sidecar, and the receiver yields an empty
  // list instead of failing.
  ASSERT_TRUE(fdpass::send_fds(sp.a.get(), Bytes{1, 2, 3}, {}).has_value());
  auto got = fdpass::recv_fds(sp.b.get(), fdpass::max_handoff_fds);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->sidecar, (Bytes{1, 2, 3}));
  EXPECT_TRUE(got->fds.empty());
  // One session needs one descriptor plus the listener plus the lock, three in all, so two is
  // refused and the message names both counts.
  auto counted = handoff::check_fd_count(1, 2);
  ASSERT_FALSE(counted.has_value());
  EXPECT_EQ(counted.error().to_string(),
            "daemon: io error: handoff offered 1 sessions but 2 fds (expected one per session plus the control "
            "listener plus the single-daemon lock fd)");
  EXPECT_EQ(counted.error().get_if<error::DaemonError::Io>()->error.kind(), base::IoErrorKind::InvalidData);
}

// What a peer writes before the receiver reads, as raw stream actions.
struct Refusal {
  std::string what;
  std::function<void(int)> peer;
  std::string text;
};

// Sends a single marker byte by sendmsg, attaching an SCM_RIGHTS message that carries fds only
// when there are any. CMSG_SPACE sizes the buffer with alignment padding, while CMSG_LEN gives the
// header plus the ints. MSG_NOSIGNAL makes a closed peer return an error instead of raising
// SIGPIPE.
void send_marker(int fd, std::uint8_t byte, const std::vector<int>& fds) {
  iovec iov{.iov_base = &byte, .iov_len = 1};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  std::vector<std::uint8_t> control(CMSG_SPACE(sizeof(int) * fds.size()), 0);
  if (!fds.empty()) {
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    cmsghdr* h = CMSG_FIRSTHDR(&msg);
    h->cmsg_level = SOL_SOCKET;
    h->cmsg_type = SCM_RIGHTS;
    h->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
    std::memcpy(CMSG_DATA(h), fds.data(), sizeof(int) * fds.size());
  }
  ASSERT_EQ(::sendmsg(fd, &msg, MSG_NOSIGNAL), 1);
}

// An ASSERT in a void helper returns only from the helper, so a failed write is recorded while the
// case goes on.
void write_bytes(int fd, const Bytes& b) { ASSERT_TRUE(base::write_all(fd, b).has_value()); }

TEST(FdPass, ReceiveRefusals) {
  Pipe a;
  Pipe b;
  Pipe c;
  // The bound is 1073741824 bytes. One byte more is refused from the prefix alone, while exactly
  // the bound is accepted and then fails as a short read. The marker cases attach real
  // descriptors, which the refusal must close.
  const std::vector<Refusal> cases = {
      {"length one over the bound", [](int fd) { write_bytes(fd, hex("40 00 00 01")); },
       "daemon: io error: handoff sidecar length 1073741825 exceeds the 1073741824-byte bound"},
      // At the bound exactly the length is accepted and the read comes up short.
      {"length at the bound, then the end", [](int fd) { write_bytes(fd, hex("40 00 00 00 01 02")); },
       "daemon: io error: failed to fill whole buffer"},
      {"end inside the prefix", [](int fd) { write_bytes(fd, hex("00 00")); },
       "daemon: io error: failed to fill whole buffer"},
      {"closed after the sidecar", [](int fd) { write_bytes(fd, hex("00 00 00 01 A0")); },
       "daemon: io error: handoff peer closed before sending its fd payload"},
      {"wrong marker byte",
       [&](int fd) {
         write_bytes(fd, hex("00 00 00 00"));
         // A descriptor arrives with the wrong marker. It has to be closed by the refusal for the
         // descriptor count to match.
         send_marker(fd, 0x00, {a.read.get()});
       },
       "daemon: io error: unexpected handoff fd-payload marker byte 0x00"},
      {"more descriptors than accepted",
       [&](int fd) {
         write_bytes(fd, hex("00 00 00 00"));
         // Three descriptors against a limit of two: the receiver's control space fits two, so the
         // control data arrives truncated and is reported with ENOBUFS.
         send_marker(fd, 0x06, {a.read.get(), b.read.get(), c.read.get()});
       },
       "daemon: io error: handoff control data truncated (more than 2 fds?): ENOBUFS: No buffer space available"},
  };
  for (const auto& rc : cases) {
    // Counted outside the inner scope. The socket pair opened and closed inside it then balances
    // out, and only descriptors the receiver kept would change the count.
    const std::size_t before = open_fd_count();
    {
      SocketPair sp;
      rc.peer(sp.a.get());
      // Closing the sending end makes the receiver see end-of-file after what was written, so each
      // short stream fails instead of blocking.
      sp.a.reset();
      auto got = fdpass::recv_fds(sp.b.get(), 2);
      ASSERT_FALSE(got.has_value()) << rc.what;
      EXPECT_EQ(got.error().to_string(), rc.text) << rc.what;
    }
    // Whatever arrived before the refusal is closed.
    EXPECT_EQ(open_fd_count(), before) << rc.what;
  }
}

TEST(FdPass, ReadTimeoutBoundsEachRead) {
  SocketPair sp;
  // Nothing is sent and the sender stays open, so only the 50 ms receive timeout ends the read,
  // which surfaces as EAGAIN.
  ASSERT_TRUE(base::set_read_timeout(sp.b.get(), std::chrono::milliseconds(50)).has_value());
  auto got = fdpass::recv_fds(sp.b.get(), fdpass::max_handoff_fds);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().get_if<error::DaemonError::Io>()->error.os_errno(), EAGAIN);
}

TEST(FdPass, SendToAClosedPeerFailsWithTheSystemError) {
  ::signal(SIGPIPE, SIG_IGN);  // as in the daemon
  SocketPair sp;
  sp.b.reset();
  auto sent = fdpass::send_fds(sp.a.get(), Bytes{1}, {});
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().get_if<error::DaemonError::Io>()->error.os_errno(), EPIPE);
}

// ---- acknowledgement ---------------------------------------------------------

TEST(HandoffAck, ByteAndRefusals) {
  {
    SocketPair sp;
    ASSERT_TRUE(handoff::write_ack(sp.b.get()).has_value());
    EXPECT_TRUE(handoff::read_ack(sp.a.get()).has_value());
  }
  {
    SocketPair sp;
    // The peer closes without writing, so read_ack fails on the short read. Its text names the 10
    // s wait.
    sp.b.reset();
    auto ack = handoff::read_ack(sp.a.get());
    ASSERT_FALSE(ack.has_value());
    EXPECT_EQ(ack.error(), "no handoff ack within 10s: failed to fill whole buffer");
  }
  {
    SocketPair sp;
    // 0x15 is not the acknowledgement byte, so it is refused by value instead of being taken as an
    // ack.
    write_bytes(sp.b.get(), {0x15});
    auto ack = handoff::read_ack(sp.a.get());
    ASSERT_FALSE(ack.has_value());
    EXPECT_EQ(ack.error(), "unexpected handoff ack byte 0x15");
  }
}

// After the host gives up, an acknowledgement either had already arrived (the
// receiver serves: the host must leave) or can no longer be written (the
// receiver ends): never both daemons serving, never neither.
TEST(HandoffAck, LateAckIsEitherTakenOrRefused) {
  ::signal(SIGPIPE, SIG_IGN);
  {
    SocketPair sp;
    ASSERT_TRUE(handoff::write_ack(sp.b.get()).has_value());
    // The ack is already buffered, so refuse_late_ack reports it as taken.
    EXPECT_TRUE(handoff::refuse_late_ack(sp.a.get()));
  }
  {
    SocketPair sp;
    // With nothing sent it returns false, and the peer can no longer write an ack: write_ack then
    // fails with a broken pipe. A late ack therefore cannot look delivered while the host gives
    // up.
    EXPECT_FALSE(handoff::refuse_late_ack(sp.a.get()));
    auto ack = handoff::write_ack(sp.b.get());
    ASSERT_FALSE(ack.has_value());
    EXPECT_EQ(ack.error().to_string(), "daemon: io error: Broken pipe (os error 32)");
  }
  {
    SocketPair sp;
    write_bytes(sp.b.get(), {0x15});
    // A wrong byte counts as no ack, so the result is false.
    EXPECT_FALSE(handoff::refuse_late_ack(sp.a.get()));
  }
}

}  // namespace
}  // namespace quorl::daemon
