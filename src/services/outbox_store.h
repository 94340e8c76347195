#pragma once
// The event outbox on disk: one SQLite file in WAL mode beside config.json (mode 0600).
//
// One writer thread owns every write. Writes queue up while it commits, and it commits
// whatever has queued in one transaction with one sync, so a burst of events costs a few
// disk flushes, not one per event. Appends report their outcome (with the new row's id)
// once the commit is on disk; removals and record updates are not waited for. Reads
// (replay, picture bytes) use a second connection, which WAL lets run beside the writer.
//
// A file that SQLite cannot read as a database is moved aside at open (name suffixed
// ".damaged-<unix time>", logged) and a fresh one is made, so the gateway keeps working.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/error.h"

namespace norvane {

struct OutboxEntry {
  int64_t id = 0;          // set by the store
  std::string lane;        // delivery order is kept per lane (the device id)
  int kind = 0;            // what `record` is (the forwarder's kinds)
  int64_t created_ms = 0;  // unix milliseconds, when accepted
  std::string uid;         // stable name for the entry's stored pictures
  std::string tenant, gateway;
  std::string record;      // the core's record as JSON; picture paths filled once stored
  std::string image1, image2;  // picture bytes not yet stored (not kept after the append)
  bool has_image1 = false, has_image2 = false;
  int64_t bytes = 0;       // what the entry counts against the size bound
};

class OutboxStore {
 public:
  // Opens or creates `path`. A damaged file is moved aside and replaced.
  static Result<std::unique_ptr<OutboxStore>> Open(const std::string& path, int64_t max_bytes);
  ~OutboxStore();  // commits what is queued, then closes
  OutboxStore(const OutboxStore&) = delete;
  OutboxStore& operator=(const OutboxStore&) = delete;

  // Commits the entry; `done` runs on the writer thread once it is on disk (the entry, its
  // id set and its picture bytes dropped) or refused: "outbox is full" past the size bound,
  // else the disk's error.
  using AppendDone = std::function<void(Result<OutboxEntry>)>;
  void Append(OutboxEntry entry, AppendDone done);
  // Deletes a delivered entry; `bytes` (its counted size) leaves the count once committed.
  void Remove(int64_t id, int64_t bytes);
  // The record with its stored picture paths; the stored pictures' bytes are dropped.
  void UpdateRecord(int64_t id, std::string record, bool image1_stored, bool image2_stored);
  // Waits until everything queued so far is committed (or failed).
  void Flush();

  // Every entry in id order, without picture bytes (replay after a start).
  Result<std::vector<OutboxEntry>> LoadAll();
  // The picture bytes still held for an entry.
  Result<std::pair<std::string, std::string>> Images(int64_t id);

  int64_t Bytes() const;  // sum of the entries' counted bytes
  const std::string& path() const;

 private:
  struct Impl;
  explicit OutboxStore(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

inline constexpr const char* kOutboxFull = "outbox is full";

}  // namespace norvane
