/*
 * Keeps outbox events in one SQLite table through two connections: a writer owned by a background
 * thread and a reader guarded by reader_mu. Append, Remove and UpdateRecord only queue operations.
 * The thread takes the whole queue and applies it in one immediate transaction. It then settles
 * the byte count and the appends' callbacks, and requeues failed removals and updates after a 200
 * ms pause. Append reserves space against max_bytes before queuing, so a full outbox is refused at
 * once. Open moves a damaged database aside and starts empty.
 */
#include "services/outbox_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>

#include "core/log.h"
#include "core/settings.h"

namespace norvane {

namespace {

// image1/image2 are NULL when an entry has no image or once UpdateRecord marks it stored. `bytes`
// is each row's share of the size count, which Prepare sums at open.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS events("
    " id INTEGER PRIMARY KEY, lane TEXT NOT NULL, kind INTEGER NOT NULL, created INTEGER NOT NULL,"
    " uid TEXT NOT NULL, tenant TEXT NOT NULL, gateway TEXT NOT NULL, record TEXT NOT NULL,"
    " image1 BLOB, image2 BLOB, bytes INTEGER NOT NULL)";

// The fixed message covers the case where open left no handle, which is SQLite's out-of-memory
// case.
std::string SqlError(sqlite3* db) { return db ? sqlite3_errmsg(db) : "out of memory"; }

// Only these two codes count as a damaged file, which Open moves aside; any other failure comes
// back as an error.
bool Damaged(int rc) { return rc == SQLITE_CORRUPT || rc == SQLITE_NOTADB; }

// sqlite3_finalize accepts null, so a failed prepare leaves nothing to release.
struct Stmt {
  sqlite3_stmt* s = nullptr;
  ~Stmt() { sqlite3_finalize(s); }
};

int Exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

// With SQLITE_STATIC, SQLite reads the string in place, so `v` must live until the statement is
// stepped and reset. Apply binds from the op that it steps.
void BindText(sqlite3_stmt* s, int i, const std::string& v) {
  sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
}

// Copies by byte count, so embedded NULs survive; a NULL column gives an empty string.
std::string ColumnText(sqlite3_stmt* s, int i) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
  return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(s, i))) : std::string();
}

std::string ColumnBlob(sqlite3_stmt* s, int i) {
  const auto* p = static_cast<const char*>(sqlite3_column_blob(s, i));
  return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(s, i))) : std::string();
}

// The suffix is the current time in seconds. The WAL and shared-memory files are deleted so that
// the fresh database does not start alongside the old journal.
void MoveAside(const std::string& path) {
  std::string aside = path + ".damaged-" + std::to_string(std::time(nullptr));
  std::rename(path.c_str(), aside.c_str());
  for (const char* suffix : {"-wal", "-shm"}) std::remove((path + suffix).c_str());
  Logf("[OUTBOX] WARNING: {} is damaged; moved aside to {} and starting with an empty outbox", path, aside);
}

}  // namespace

struct OutboxStore::Impl {
  enum class OpKind { kAppend, kRemove, kUpdate };
  struct Op {
    OpKind kind;
    // For kRemove, only entry.bytes is used: it is the size subtracted once the delete commits.
    OutboxEntry entry;  // kAppend
    int64_t id = 0;     // kRemove, kUpdate
    std::string record;
    bool image1_stored = false, image2_stored = false;
    AppendDone done;
  };

  std::string path;
  int64_t max_bytes = 0;
  sqlite3* writer = nullptr;
  sqlite3* reader = nullptr;
  std::mutex reader_mu;
  sqlite3_stmt *insert = nullptr, *remove = nullptr, *update = nullptr;

  std::mutex mu;
  std::condition_variable cv, flushed;
  std::vector<Op> queue;
  // Retried removals and updates are counted in committed_seq only once they succeed, so Flush
  // keeps waiting for them.
  uint64_t queued_seq = 0, committed_seq = 0;  // ops queued / settled so far
  bool stop = false;
  // Atomic because Run adds to it outside mu while Append and Bytes read it.
  std::atomic<int64_t> bytes{0};
  int64_t reserved = 0;  // bytes of appends queued and not yet settled (under mu)
  std::thread thread;

  // Run keeps writing batches until the queue is empty, unless it is waiting to retry. Statements
  // are finalized before their connection is closed.
  ~Impl() {
    {
      std::lock_guard lock(mu);
      stop = true;
    }
    cv.notify_all();
    if (thread.joinable()) thread.join();
    for (auto* s : {insert, remove, update}) sqlite3_finalize(s);
    if (reader) sqlite3_close(reader);
    if (writer) sqlite3_close(writer);
  }

  // NOMUTEX is possible because each connection has one user at a time: the writer belongs to
  // Prepare and then Run, and the reader is used under reader_mu. rc_out gives Open the code it
  // checks for damage. The 5 s busy timeout lets one connection wait out the other's lock.
  static Result<sqlite3*> OpenConnection(const std::string& path, int& rc_out) {
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    rc_out = rc;
    if (rc != SQLITE_OK) {
      std::string e = SqlError(db);
      sqlite3_close(db);
      return Fail(Errorf("failed to open outbox {}: {}", path, e));
    }
    sqlite3_busy_timeout(db, 5000);
    return db;
  }

  // Schema, WAL and a read of every row; the SQLite result code of the first failure.
  int Prepare(std::string& error) {
    int rc = 0;
    auto w = OpenConnection(path, rc);
    if (!w) {
      error = w.error().message();
      return rc;
    }
    writer = *w;
    // Any value of OUTBOX_SYNC other than "normal" keeps FULL syncing.
    const char* sync = settings::Get("OUTBOX_SYNC") == "normal" ? "PRAGMA synchronous=NORMAL" : "PRAGMA synchronous=FULL";
    for (const char* sql : {"PRAGMA journal_mode=WAL", sync, kSchema}) {
      rc = Exec(writer, sql);
      if (rc != SQLITE_OK) {
        error = SqlError(writer);
        return rc;
      }
    }
    {
      Stmt s;
      rc = sqlite3_prepare_v2(writer, "SELECT coalesce(sum(bytes),0) FROM events", -1, &s.s, nullptr);
      if (rc == SQLITE_OK) rc = sqlite3_step(s.s);
      if (rc != SQLITE_ROW) {
        error = SqlError(writer);
        return rc == SQLITE_OK ? SQLITE_ERROR : rc;
      }
      // Rebuilds the size count from the rows already on disk, so the limit holds across restarts.
      bytes = sqlite3_column_int64(s.s, 0);
    }
    rc = sqlite3_prepare_v2(writer,
                            "INSERT INTO events(lane,kind,created,uid,tenant,gateway,record,image1,image2,bytes) "
                            "VALUES(?,?,?,?,?,?,?,?,?,?)",
                            -1, &insert, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_prepare_v2(writer, "DELETE FROM events WHERE id=?", -1, &remove, nullptr);
    if (rc == SQLITE_OK)
      rc = sqlite3_prepare_v2(writer,
                              "UPDATE events SET record=?, image1=CASE WHEN ? THEN NULL ELSE image1 END,"
                              " image2=CASE WHEN ? THEN NULL ELSE image2 END WHERE id=?",
                              -1, &update, nullptr);
    if (rc != SQLITE_OK) {
      error = SqlError(writer);
      return rc;
    }
    // The reader is opened after the writer has switched to WAL, so reads can run alongside the
    // writer's transactions.
    auto r = OpenConnection(path, rc);
    if (!r) {
      error = r.error().message();
      return rc;
    }
    reader = *r;
    // A full read finds damage in the table before the forwarder relies on it.
    Stmt check;
    rc = sqlite3_prepare_v2(reader, "SELECT id, lane, length(record) FROM events", -1, &check.s, nullptr);
    while (rc == SQLITE_OK || rc == SQLITE_ROW) rc = sqlite3_step(check.s);
    if (rc != SQLITE_DONE) {
      error = SqlError(reader);
      return rc;
    }
    return SQLITE_OK;
  }

  // Nulls every pointer, so Prepare can run again and the destructor does not close twice.
  void CloseAll() {
    for (auto** s : {&insert, &remove, &update}) {
      sqlite3_finalize(*s);
      *s = nullptr;
    }
    if (reader) sqlite3_close(reader);
    if (writer) sqlite3_close(writer);
    reader = writer = nullptr;
  }

  // Binds by kind and steps once. Reset and clear_bindings make the shared statement ready for the
  // next op. A new row's id is written into the entry that the callback receives.
  int Apply(Op& op) {
    sqlite3_stmt* s = nullptr;
    switch (op.kind) {
      case OpKind::kAppend: {
        const OutboxEntry& e = op.entry;
        s = insert;
        BindText(s, 1, e.lane);
        sqlite3_bind_int(s, 2, e.kind);
        sqlite3_bind_int64(s, 3, e.created_ms);
        BindText(s, 4, e.uid);
        BindText(s, 5, e.tenant);
        BindText(s, 6, e.gateway);
        BindText(s, 7, e.record);
        if (e.has_image1) sqlite3_bind_blob(s, 8, e.image1.data(), static_cast<int>(e.image1.size()), SQLITE_STATIC);
        else sqlite3_bind_null(s, 8);
        if (e.has_image2) sqlite3_bind_blob(s, 9, e.image2.data(), static_cast<int>(e.image2.size()), SQLITE_STATIC);
        else sqlite3_bind_null(s, 9);
        sqlite3_bind_int64(s, 10, e.bytes);
        break;
      }
      case OpKind::kRemove:
        s = remove;
        sqlite3_bind_int64(s, 1, op.id);
        break;
      case OpKind::kUpdate:
        s = update;
        BindText(s, 1, op.record);
        // A true flag sets that image column to NULL; the row's bytes value is not changed.
        sqlite3_bind_int(s, 2, op.image1_stored);
        sqlite3_bind_int(s, 3, op.image2_stored);
        sqlite3_bind_int64(s, 4, op.id);
        break;
    }
    int rc = sqlite3_step(s);
    if (op.kind == OpKind::kAppend && rc == SQLITE_DONE) op.entry.id = sqlite3_last_insert_rowid(writer);
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
  }

  // Each pass takes the whole queue as one batch. Either all of the batch commits or it is rolled
  // back as a whole.
  void Run() {
    std::vector<Op> batch;
    while (true) {
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return stop || !queue.empty(); });
        if (queue.empty()) return;  // stopping with nothing left
        batch.swap(queue);
      }
      // IMMEDIATE takes the write lock at the start, so the batch cannot fail halfway for lack of
      // a lock.
      int rc = Exec(writer, "BEGIN IMMEDIATE");
      std::string error;
      if (rc == SQLITE_OK) {
        for (auto& op : batch) {
          rc = Apply(op);
          if (rc != SQLITE_OK) break;
        }
        if (rc == SQLITE_OK) rc = Exec(writer, "COMMIT");
      }
      if (rc != SQLITE_OK) {
        error = SqlError(writer);
        Exec(writer, "ROLLBACK");
      }
      int64_t change = 0;
      std::vector<Op> retry;
      // On commit, appends add their bytes and removals subtract theirs. For example, an append of
      // 300 with a removal of 120 adds 180. On failure the count is unchanged, appends are
      // reported as failed, and removals and updates are kept for retry.
      for (auto& op : batch) {
        if (op.kind == OpKind::kAppend) {
          if (rc == SQLITE_OK) change += op.entry.bytes;
        } else if (rc != SQLITE_OK) {
          retry.push_back(std::move(op));
        } else if (op.kind == OpKind::kRemove) {
          change -= op.entry.bytes;
        }
      }
      bytes += change;
      const size_t settled = batch.size() - retry.size();
      bool failed_appends = false;
      {
        std::lock_guard lock(mu);
        // Every append's reservation is released, whether it committed or not; committed bytes are
        // now counted in `bytes`.
        for (auto& op : batch)
          if (op.kind == OpKind::kAppend) reserved -= op.entry.bytes;
        if (!retry.empty()) {
          // Removals and updates wait for the disk; they go again with the next batch.
          queue.insert(queue.begin(), std::make_move_iterator(retry.begin()), std::make_move_iterator(retry.end()));
        }
      }
      for (auto& op : batch) {
        if (op.kind != OpKind::kAppend) continue;
        if (rc != SQLITE_OK) failed_appends = true;
        if (!op.done) continue;
        if (rc == SQLITE_OK) {
          // The images are on disk now, so their memory is released before the entry goes to the
          // callback.
          op.entry.image1.clear();
          op.entry.image1.shrink_to_fit();
          op.entry.image2.clear();
          op.entry.image2.shrink_to_fit();
          op.done(std::move(op.entry));
        } else {
          op.done(Fail(Errorf("failed to store event in outbox: {}", error)));
        }
      }
      if (failed_appends) Logf("[OUTBOX] WARNING: writing the outbox failed: {}", error);
      batch.clear();  // the callbacks go before Flush returns
      {
        std::lock_guard lock(mu);
        committed_seq += settled;
      }
      flushed.notify_all();
      if (!retry.empty()) {
        std::unique_lock lock(mu);
        // Pauses 200 ms before the retry. At stop, Run returns with the retries still queued.
        cv.wait_for(lock, std::chrono::milliseconds(200), [&] { return stop; });
        if (stop) return;
      }
    }
  }

  // queued_seq grows under the same lock as the queue, so a Flush target always covers ops already
  // pushed.
  void Push(Op op) {
    {
      std::lock_guard lock(mu);
      queue.push_back(std::move(op));
      ++queued_seq;
    }
    cv.notify_one();
  }
};

OutboxStore::OutboxStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
OutboxStore::~OutboxStore() = default;

Result<std::unique_ptr<OutboxStore>> OutboxStore::Open(const std::string& path, int64_t max_bytes) {
  sqlite3_initialize();
  // Owner-only from the first byte; SQLite gives its WAL and index files the same mode.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::fchmod(fd, 0600);
    ::close(fd);
  }
  auto impl = std::make_unique<Impl>();
  impl->path = path;
  impl->max_bytes = max_bytes;
  std::string error;
  int rc = impl->Prepare(error);
  // Only damage codes lead to moving the file aside and one more attempt; a second failure is
  // returned.
  if (rc != SQLITE_OK && Damaged(rc)) {
    impl->CloseAll();
    MoveAside(path);
    // Recreates the file with owner-only mode before SQLite opens it.
    int fd2 = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd2 >= 0) ::close(fd2);
    error.clear();
    rc = impl->Prepare(error);
  }
  if (rc != SQLITE_OK) {
    impl->CloseAll();
    return Fail(Errorf("failed to open outbox {}: {}", path, error));
  }
  // The raw pointer stays valid because ~Impl joins the thread before any member is destroyed.
  impl->thread = std::thread([p = impl.get()] { p->Run(); });
  return std::unique_ptr<OutboxStore>(new OutboxStore(std::move(impl)));
}

// Example: bytes 900, reserved 50 and an entry of 100 against max 1000 give 1050, so it is refused
// with kOutboxFull. That callback runs on the caller's thread after unlocking. An accepted entry's
// callback runs later on the writer thread.
void OutboxStore::Append(OutboxEntry entry, AppendDone done) {
  {
    std::unique_lock lock(impl_->mu);
    if (impl_->bytes.load() + impl_->reserved + entry.bytes > impl_->max_bytes) {
      lock.unlock();
      if (done) done(Fail(Error(kOutboxFull)));
      return;
    }
    impl_->reserved += entry.bytes;
  }
  Impl::Op op{Impl::OpKind::kAppend, std::move(entry)};
  op.done = std::move(done);
  impl_->Push(std::move(op));
}

// The caller supplies the row's size, which is subtracted only once the delete commits.
void OutboxStore::Remove(int64_t id, int64_t bytes) {
  Impl::Op op{Impl::OpKind::kRemove};
  op.id = id;
  op.entry.bytes = bytes;
  impl_->Push(std::move(op));
}

// Replaces the record and drops the flagged images. The byte count keeps its old value.
void OutboxStore::UpdateRecord(int64_t id, std::string record, bool image1_stored, bool image2_stored) {
  Impl::Op op{Impl::OpKind::kUpdate};
  op.id = id;
  op.record = std::move(record);
  op.image1_stored = image1_stored;
  op.image2_stored = image2_stored;
  impl_->Push(std::move(op));
}

// Waits only for ops queued before the call: it snapshots queued_seq and returns when
// committed_seq reaches it, or at stop.
void OutboxStore::Flush() {
  std::unique_lock lock(impl_->mu);
  uint64_t target = impl_->queued_seq;
  impl_->flushed.wait(lock, [&] { return impl_->committed_seq >= target || impl_->stop; });
}

// Rows come in id order. Only the presence of each image is loaded; Images fetches the image data.
// A failed prepare skips the loop and returns the error.
Result<std::vector<OutboxEntry>> OutboxStore::LoadAll() {
  std::lock_guard lock(impl_->reader_mu);
  Stmt s;
  int rc = sqlite3_prepare_v2(impl_->reader,
                              "SELECT id,lane,kind,created,uid,tenant,gateway,record,image1 IS NOT NULL,"
                              "image2 IS NOT NULL,bytes FROM events ORDER BY id",
                              -1, &s.s, nullptr);
  std::vector<OutboxEntry> out;
  while (rc == SQLITE_OK || rc == SQLITE_ROW) {
    rc = sqlite3_step(s.s);
    if (rc != SQLITE_ROW) break;
    OutboxEntry e;
    e.id = sqlite3_column_int64(s.s, 0);
    e.lane = ColumnText(s.s, 1);
    e.kind = sqlite3_column_int(s.s, 2);
    e.created_ms = sqlite3_column_int64(s.s, 3);
    e.uid = ColumnText(s.s, 4);
    e.tenant = ColumnText(s.s, 5);
    e.gateway = ColumnText(s.s, 6);
    e.record = ColumnText(s.s, 7);
    e.has_image1 = sqlite3_column_int(s.s, 8) != 0;
    e.has_image2 = sqlite3_column_int(s.s, 9) != 0;
    e.bytes = sqlite3_column_int64(s.s, 10);
    out.push_back(std::move(e));
  }
  if (rc != SQLITE_DONE) return Fail(Errorf("failed to read outbox: {}", SqlError(impl_->reader)));
  return out;
}

Result<std::pair<std::string, std::string>> OutboxStore::Images(int64_t id) {
  std::lock_guard lock(impl_->reader_mu);
  Stmt s;
  int rc = sqlite3_prepare_v2(impl_->reader, "SELECT image1, image2 FROM events WHERE id=?", -1, &s.s, nullptr);
  if (rc == SQLITE_OK) {
    sqlite3_bind_int64(s.s, 1, id);
    rc = sqlite3_step(s.s);
  }
  if (rc == SQLITE_ROW) return std::make_pair(ColumnBlob(s.s, 0), ColumnBlob(s.s, 1));
  // An unknown id yields two empty strings, the same as a row whose images are NULL.
  if (rc == SQLITE_DONE) return std::make_pair(std::string(), std::string());
  return Fail(Errorf("failed to read outbox: {}", SqlError(impl_->reader)));
}

// Counts committed rows only; bytes reserved by queued appends are not included.
int64_t OutboxStore::Bytes() const { return impl_->bytes.load(); }
const std::string& OutboxStore::path() const { return impl_->path; }

}  // namespace norvane
