#pragma once
// CBugReportThread: at each start of the service, sends the crash dumps
// written since the previous start, then waits to be told to stop.
//
// Start routine, once:
//   1. The switch: AllowBugReport in the [VovodeRoza] section of the
//      machine's WIN.INI (default 1; 0 turns the feature off). With the
//      switch off, or without a configured upload endpoint, nothing more
//      happens: no database access, no search, no upload.
//   2. The dumps an earlier start left unsent when it was stopped are taken
//      from the dump folder <exeDir>/dmp (TakeUnsentDumps); they go first.
//   3. last = the moment of the previous scan, from SYS_PARA
//      VOVODEROZA_BUG_REPORT (the row is made with "0" when missing).
//   4. now = the current time; the dump folder is searched for dumps whose
//      time lies in (last, now] (FindNewDumps) and each is handed to an
//      upload thread.
//   5. now is stored as the moment of this scan, so every dump is sent by the
//      first start after it was written, and once.
// Whatever happens, the thread then runs its message loop.
//
// Uploads: one CHttpFlieThread per dump, at most kMaxSimultaneousUploads at
// a time; the others wait in order and start as running ones end. An upload
// thread tells this thread when it ends (WM_UPLOAD_ENDED), which then joins
// it. Results are not reported back: a dump whose upload ended by itself
// without being confirmed (a failure of the server, the network or the file)
// is not tried again.
//
// Stop: WM_BUGREPORT_COMMAND with CMD_THREAD_QUIT. Running transfers are
// cancelled at once (silently), and the thread ends when its upload threads
// have ended, so nothing of the bug report runs any more once
// ThreadEndedEvent reports the thread's end. The dumps the stop kept from
// being sent, cut off or still waiting, are listed for the next start
// (SaveUnsentDumps); a list that cannot be written is logged.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "bugreport/UploadCancel.h"
#include "bugreport/UploadEndpoint.h"
#include "platform/MessageThread.h"

class CDbConnection;

inline constexpr std::size_t kMaxSimultaneousUploads = 2;

// What the thread has done, for those who watch it (tests, diagnostics).
// Thread safety: every member may be called from any thread.
class CBugReportProgress {
 public:
  // Called by the thread.
  void StartRoutineDone(bool scanned, const std::vector<std::string>& found);
  void UploadEnded();

  struct tagSnapshot {
    bool startRoutineDone = false;
    bool scanned = false;              // false when the feature was off
    std::vector<std::string> found;    // the dumps handed to uploads, in order
    std::size_t uploadsEnded = 0;
  };
  tagSnapshot Snapshot() const;
  // Waits until the start routine is done and every dump found has been
  // uploaded (or has failed). False when `timeout` passes first.
  bool WaitUntilIdle(std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  tagSnapshot state_;
};

struct tagBugReportSettings {
  std::string exeDir;             // the dumps are in exeDir + "/dmp"
  std::string uploadUrl;          // the configured endpoint; empty: feature off
  std::string caFile;             // certificates to trust for https; empty: the system's
  CDbConnection* db = nullptr;    // the shared connection, used under DbLock
  std::shared_ptr<CBugReportProgress> progress;  // may be null
};

class CBugReportThread : public CMessageThread {
 public:
  explicit CBugReportThread(tagBugReportSettings settings);

  // The stored moment of the previous scan; 0 when it cannot be read (the
  // row is inserted with "0" when missing). Takes DbLock.
  std::uint32_t LoadLastReportTime();
  // Stores `moment` as the moment of the last scan. Takes DbLock.
  void SaveLastReportTime(std::uint32_t moment);
  // Finds the dumps of `folder` in (last, now] and starts their uploads,
  // after those already chosen (left unsent by an earlier start).
  void ScanDumps(const std::string& folder, std::uint32_t last, std::uint32_t now);
  // Creates and starts one upload thread for `path`. False when the thread
  // could not be created (nothing is logged).
  bool StartUpload(const std::string& path);

 protected:
  bool InitInstance() override;
  void OnThreadMessage(const ThreadMessage& message) override;

 private:
  void StartWaitingUploads();
  void Stop();

  tagBugReportSettings settings_;
  tagUploadEndpoint endpoint_;
  std::shared_ptr<CUploadCancel> cancel_ = std::make_shared<CUploadCancel>();
  std::string dumpFolder_;           // set when the dumps are searched
  std::vector<std::string> found_;   // the dumps chosen, in sending order
  std::deque<std::string> waiting_;  // dumps waiting for a free upload place
  std::set<ThreadId> uploads_;       // upload threads running
  bool stopping_ = false;
};

// Reads the switch from the machine's WIN.INI: true unless AllowBugReport
// in [VovodeRoza] is 0.
bool BugReportAllowed();

// Starts the thread as the application does and stores its id in
// `bugReportThread` (0 when it could not be started).
ThreadId StartBugReportThread(tagBugReportSettings settings, std::atomic<ThreadId>& bugReportThread);
// Stops the thread named by `bugReportThread`, if any, and waits until it has
// ended; `bugReportThread` is clear afterwards.
void StopBugReportThread(std::atomic<ThreadId>& bugReportThread);
