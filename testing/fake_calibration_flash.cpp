/*
 * Plays a flash store behind the fake scanner's command handler. Handle judges each command block:
 * reads are answered at once from the stored sets or the RAM, while writes are judged in a
 * callback once their data has arrived. A small state machine, idle outside a transfer, decides
 * which command is allowed next, and a refused command leaves it unchanged. The handler runs on
 * the fake's command thread while tests call the setters from theirs, so one mutex guards the
 * state; Refuse, Failing and Command expect it to be held already.
 */
#include "testing/fake_calibration_flash.h"

#include <algorithm>

namespace qx::testing {
namespace {

constexpr std::uint8_t kReadBuffer = 0x3C;
constexpr std::uint8_t kWriteBuffer = 0x3B;
constexpr std::uint8_t kCommands = 0xA0;
constexpr std::uint8_t kRam = 0xA1;
constexpr std::uint8_t kStatus = 0xA2;
// Base of sixteen buffer ids, one per type: 0xB3 reads type 3.
constexpr std::uint8_t kDirect = 0xB0;

std::uint32_t Be3(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) << 16 | static_cast<std::uint32_t>(p[1]) << 8 | p[2];
}

// The store keeps up to sixteen data sets by type, as the firmware does.
bool KnownType(int type) { return type >= 0 && type <= 15; }

}  // namespace

FakeSpecialFlash::FakeSpecialFlash(FakeNetworkScanner& fake) : m_fake(fake) {
  m_fake.SetHandler([this](const std::array<std::uint8_t, 16>& cdb) { return Handle(cdb); });
}

// With an empty handler, later command blocks go to the fake's own model instead of this object.
FakeSpecialFlash::~FakeSpecialFlash() { m_fake.SetHandler(nullptr); }

void FakeSpecialFlash::Set(int type, Bytes bytes) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_sets[type] = std::move(bytes);
}

Bytes FakeSpecialFlash::Get(int type) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  const auto it = m_sets.find(type);
  return it == m_sets.end() ? Bytes{} : it->second;
}

bool FakeSpecialFlash::Has(int type) const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_sets.count(type) != 0;
}

void FakeSpecialFlash::Clear() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_sets.clear();
}

int FakeSpecialFlash::Refusals() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_refusals;
}

std::vector<int> FakeSpecialFlash::Writes() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_writes;
}

// There is one slot, so a new call replaces failures not yet used up.
void FakeSpecialFlash::FailNext(std::uint8_t id, int count, std::uint16_t asc) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_failId = id;
  m_failCount = count;
  m_failAsc = asc;
}

void FakeSpecialFlash::SetSubmitStatus(int busyPolls, std::uint8_t final) {
  std::lock_guard<std::mutex> lock(m_mutex);
  // Waits for the next submit, which copies it into the countdown; the final status applies at
  // once.
  m_busyPolls = busyPolls;
  m_finalStatus = final;
}

void FakeSpecialFlash::SetReportedSize(int type, std::uint32_t size) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_reported[type] = size;
}

Bytes FakeSpecialFlash::Refuse(std::uint16_t asc) {
  ++m_refusals;
  return StatusBlock(2, 5, asc);
}

// Uses up one failure per command on the buffer, read or write alike. These do not count in
// Refusals.
bool FakeSpecialFlash::Failing(std::uint8_t id, std::uint32_t length, Bytes* status) {
  if (m_failCount <= 0 || m_failId != id) return false;
  --m_failCount;
  // A refusal without sense says in its information field that none of the bytes asked
  // for follows, as the firmware does; the transport would otherwise wait for them.
  *status = StatusBlock(2, m_failAsc == 0 ? 0 : 5, m_failAsc, m_failAsc == 0 ? length : 0);
  return true;
}

std::optional<FakeReply> FakeSpecialFlash::Handle(const std::array<std::uint8_t, 16>& cdb) {
  const std::uint8_t op = cdb[0];
  const std::uint8_t id = cdb[2];
  if (op != kReadBuffer && op != kWriteBuffer) return std::nullopt;
  // WRITE BUFFER 0xA2 is the camera mode, not the flash's status.
  const bool ours = id == kCommands || id == kRam || (id == kStatus && op == kReadBuffer) ||
                    (id >= kDirect && id <= kDirect + 15 && op == kReadBuffer);
  if (!ours) return std::nullopt;
  const std::uint32_t offset = Be3(&cdb[3]);
  const std::uint32_t length = Be3(&cdb[6]);
  std::lock_guard<std::mutex> lock(m_mutex);
  Bytes failed;
  if (Failing(id, length, &failed)) {
    // The data phase must still be taken, or its bytes would be read as the next command block, so
    // the failure goes out after the data.
    if (op == kWriteBuffer) {
      return FakeReply{Send(StatusBlock()), ReceiveThen(length, [failed](const Bytes&) { return failed; })};
    }
    return FakeReply{Send(failed)};
  }
  if (op == kReadBuffer) {
    if (id == kCommands) {
      // Here the offset field carries the type, not a position.
      const int type = static_cast<int>(offset);
      std::uint32_t n = 0;
      const auto it = m_sets.find(type);
      if (it != m_sets.end()) n = static_cast<std::uint32_t>(it->second.size());
      const auto reported = m_reported.find(type);
      if (reported != m_reported.end() && reported->second != 0) n = reported->second;
      return PaddedDataIn(Bytes{static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
                          static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)},
                    length);
    }
    if (id == kStatus) {
      std::uint8_t status = m_finalStatus;
      // With two busy polls the answers after a submit are 0, 0, then the final status.
      if (m_busyLeft > 0) {
        --m_busyLeft;
        status = 0;
      }
      return PaddedDataIn(Bytes{status}, length);
    }
    if (id == kRam) {
      // The offset is checked first so that the subtraction cannot wrap: with 100 bytes held and
      // offset 60, a length of 41 exceeds the remaining 40 and is refused.
      if (m_state != kRamRead || offset > m_ram.size() || length > m_ram.size() - offset) return FakeReply{Send(Refuse())};
      return PaddedDataIn(Bytes(m_ram.begin() + offset, m_ram.begin() + offset + length), length);
    }
    // Direct read of a data set.
    const auto it = m_sets.find(id - kDirect);
    if (m_state != kIdle || it == m_sets.end() || offset > it->second.size() || length > it->second.size() - offset) {
      return FakeReply{Send(Refuse())};
    }
    return PaddedDataIn(Bytes(it->second.begin() + offset, it->second.begin() + offset + length), length);
  }
  // WRITE BUFFER: the decision needs the data.
  return FakeReply{Send(StatusBlock()), ReceiveThen(length, [this, id, offset](const Bytes& data) {
                     // Handle's own lock is gone by the time the data arrives, so the callback
                     // takes it again and judges the state as it is then.
                     std::lock_guard<std::mutex> inner(m_mutex);
                     if (id == kCommands) return Command(data, offset);
                     if (id != kRam) return Refuse();
                     // Chunks must follow each other without gap or overlap: after 64 of 100
                     // prepared bytes, only offset 64 with at most 36 bytes is accepted.
                     if ((m_state != kRamWrite && m_state != kDirectWrite) || offset != m_written ||
                         data.size() > m_ram.size() - offset) {
                       return Refuse();
                     }
                     std::copy(data.begin(), data.end(), m_ram.begin() + offset);
                     m_written += data.size();
                     // The last byte ends a direct write by itself, so another type can be
                     // prepared before the submit. A RAM write stays open until its copy command.
                     if (m_state == kDirectWrite && m_written == m_ram.size()) {
                       // Direct writes wait in the scanner until they are submitted.
                       m_pending[m_directType] = m_ram;
                       m_state = kIdle;
                     }
                     return StatusBlock();
                   })};
}

Bytes FakeSpecialFlash::Command(const Bytes& data, std::uint32_t offset) {
  if (data.empty()) return Refuse();
  const std::uint8_t command = data[0];
  // A missing type becomes -1, which KnownType rejects.
  const int type = data.size() > 1 ? data[1] : -1;
  switch (command) {
    case 1:  // prepare for write: {1} through RAM, {1, type} directly
      if (m_state != kIdle) return Refuse();
      if (data.size() == 2 && !KnownType(type)) return Refuse();
      // The offset field announces the total size; the RAM gets exactly that size, so a transfer
      // is complete when m_written reaches it.
      m_ram.assign(offset, 0);
      m_written = 0;
      m_state = data.size() == 2 ? kDirectWrite : kRamWrite;
      m_directType = type;
      // An empty set needs no chunk to complete it, so it becomes pending here.
      if (m_state == kDirectWrite && offset == 0) {
        m_pending[type] = {};
        m_state = kIdle;
      }
      return StatusBlock();
    case 2:
      if (data.size() == 1) {  // submit the pending direct writes
        if (m_state != kIdle) return Refuse();
        // Commits in ascending type order, whatever order the sets were written in.
        for (auto& [t, bytes] : m_pending) {
          m_sets[t] = std::move(bytes);
          m_writes.push_back(t);
        }
        m_pending.clear();
        m_busyLeft = m_busyPolls;
        return StatusBlock();
      }
      // copy RAM to flash
      if (m_state != kRamWrite || m_written != m_ram.size() || !KnownType(type)) return Refuse();
      // Stored at once, with no pending stage and no busy polls.
      m_sets[type] = m_ram;
      m_writes.push_back(type);
      m_ram.clear();
      m_state = kIdle;
      return StatusBlock();
    case 3: {  // prepare for read: flash to RAM, the size must be the stored one
      if (m_state != kIdle || !KnownType(type)) return Refuse();
      const auto it = m_sets.find(type);
      const std::size_t stored = it == m_sets.end() ? 0 : it->second.size();
      // Only a size above the stored one is refused; a smaller one still loads the whole set. An
      // absent type counts as 0 bytes.
      if (offset > stored) return Refuse();
      m_ram = it == m_sets.end() ? Bytes{} : it->second;
      m_state = kRamRead;
      return StatusBlock();
    }
    case 4:  // end of transfer
      // Accepted in any state, so it also abandons a half-written transfer; stored and pending
      // sets stay.
      m_ram.clear();
      m_state = kIdle;
      return StatusBlock();
    case 5:
      if (m_state != kIdle || !KnownType(type)) return Refuse();
      m_sets.erase(type);
      return StatusBlock();
    case 6: {
      // The second byte counts the types: {6, 2, 1, 3} has 2 + 2 bytes.
      if (m_state != kIdle || data.size() < 2 || data.size() != 2u + data[1]) return Refuse();
      // Types must rise strictly, which rules out duplicates. The whole list is checked before the
      // first erase, so {6, 2, 3, 1} is refused with nothing erased.
      for (std::size_t i = 2; i < data.size(); ++i) {
        if (!KnownType(data[i]) || (i > 2 && data[i] <= data[i - 1])) return Refuse();
      }
      for (std::size_t i = 2; i < data.size(); ++i) m_sets.erase(data[i]);
      return StatusBlock();
    }
    default:
      return Refuse();
  }
}

}  // namespace qx::testing
