/*
 * Runs the bug-report thread. At start, if reports are allowed and the upload URL parses, it takes
 * the dump list that TakeUnsentDumps returns for the dmp folder, adds dumps found between the
 * stored last report moment and now, and stores now as the new moment. Queued dumps in waiting_ go
 * to at most kMaxSimultaneousUploads upload threads at a time, and each WM_UPLOAD_ENDED frees a
 * place for the next one. A stop cancels the running uploads through the shared cancel_, joins
 * their threads and saves the cut-off and waiting dumps. CBugReportProgress lets another thread
 * watch the start routine and count the uploads that have ended.
 */
#include "bugreport/BugReportThread.h"

#include <algorithm>
#include <ctime>
#include <limits>

#include "bugreport/BugReportMessages.h"
#include "bugreport/DumpScan.h"
#include "bugreport/HttpFlieThread.h"
#include "bugreport/UnsentDumps.h"
#include "db/DbConnection.h"
#include "log/ErrorText.h"
#include "log/ServiceLog.h"
#include "platform/ProfileReader.h"
#include "platform/SystemDirectory.h"
#include "platform/ThreadEndedEvent.h"
#include "tasks/DbLockSection.h"

namespace {

// The moment stored in PARA_VALUE: its leading decimal digits; 0 when there
// are none or they do not fit 32 bits (an unreadable moment sends every dump
// that is not from the future, rather than none).
std::uint32_t StoredMoment(const char* text) {
  // The check after each digit returns as soon as the value passes 2^32-1, so the 64-bit sum
  // cannot overflow. For example, "4294967296" gives 0 at its tenth digit, and "12abc" gives 12.
  if (text == nullptr) return 0;
  std::uint64_t value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    value = value * 10 + static_cast<std::uint64_t>(*text - '0');
    if (value > std::numeric_limits<std::uint32_t>::max()) return 0;
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

void CBugReportProgress::StartRoutineDone(bool scanned, const std::vector<std::string>& found) {
  {
    std::lock_guard guard(lock_);
    state_.startRoutineDone = true;
    state_.scanned = scanned;
    state_.found = found;
  }
  // Waiters are woken only after the lock is released. WaitUntilIdle's predicate then reads all
  // three fields, which were set together.
  changed_.notify_all();
}

void CBugReportProgress::UploadEnded() {
  {
    std::lock_guard guard(lock_);
    ++state_.uploadsEnded;
  }
  changed_.notify_all();
}

CBugReportProgress::tagSnapshot CBugReportProgress::Snapshot() const {
  std::lock_guard guard(lock_);
  return state_;
}

bool CBugReportProgress::WaitUntilIdle(std::chrono::milliseconds timeout) const {
  std::unique_lock guard(lock_);
  return changed_.wait_for(guard, timeout, [this] {
    // The thread is idle once the start routine is done and as many uploads have ended as dumps
    // were found. If 3 dumps were found, it is idle after 3 UploadEnded calls, and dumps whose
    // thread could not be made count among them. With no scan, found is empty and the start
    // routine alone decides. The call returns false on timeout.
    return state_.startRoutineDone && state_.uploadsEnded >= state_.found.size();
  });
}

// A missing key reads as 1, so reports are allowed unless the ini sets the key to 0.
bool BugReportAllowed() { return GetPrivateProfileInt("VovodeRoza", "AllowBugReport", 1, WinIniPath()) != 0; }

CBugReportThread::CBugReportThread(tagBugReportSettings settings) : settings_(std::move(settings)) {
  SetStopRequest(WM_BUGREPORT_COMMAND, CMD_THREAD_QUIT);
}

bool CBugReportThread::InitInstance() {
  bool scanned = false;
  if (BugReportAllowed() && !settings_.uploadUrl.empty()) {
    // The CA file comes from the settings and is set before parsing, which leaves it as it is.
    endpoint_.caFile = settings_.caFile;
    if (!ParseUploadUrl(settings_.uploadUrl, endpoint_)) {
      WriteLog(1024, "BugReport上传地址(%s)不正确，请在Service.ini中的[BugReport]下设置URL=https://主机/dmp/recv.php",
               settings_.uploadUrl.c_str());
    } else {
      dumpFolder_ = settings_.exeDir + "/dmp";
      found_ = TakeUnsentDumps(dumpFolder_);
      // The last moment is read before the scan and now is stored after it. The next start
      // therefore looks only at dumps from later moments. A failed read gives 0, so every dump not
      // from the future is taken.
      const std::uint32_t last = LoadLastReportTime();
      const std::uint32_t now = static_cast<std::uint32_t>(std::time(nullptr));
      ScanDumps(dumpFolder_, last, now);
      SaveLastReportTime(now);
      scanned = true;
    }
  }
  if (settings_.progress) {
    std::vector<std::string> found;
    // Progress hears of found dumps only after a scan. Otherwise it gets an empty list, so it does
    // not wait on uploads that will never run.
    if (scanned) found = found_;
    settings_.progress->StartRoutineDone(scanned, found);
  }
  return true;
}

std::uint32_t CBugReportThread::LoadLastReportTime() {
  std::uint32_t moment = 0;
  RunUnderDbLock("LoadLastReportTime Lock MySQL异常", [&] {
    CDbConnection& db = *settings_.db;
    if (!db.Query("select PARA_VALUE from SYS_PARA where `PARA_NAME` = 'VOVODEROZA_BUG_REPORT'") ||
        !db.HasResult()) {
      WriteLog(1024, "查询上次BugReport的时间失败(%s)", db.ErrorText().c_str());
      return;
    }
    if (MYSQL_ROW row = db.FetchRow()) {
      moment = StoredMoment(row[0]);
      return;
    }
    // With no row yet, a '0' row is added so that SaveLastReportTime's update has a row to change.
    // This call still returns 0.
    if (!db.Execute("insert into SYS_PARA (PARA_NAME,PARA_VALUE) values('VOVODEROZA_BUG_REPORT','0');")) {
      WriteLog(1024, "插入上次BugReport的时间失败(%s)", db.ErrorText().c_str());
    }
  });
  return moment;
}

void CBugReportThread::SaveLastReportTime(std::uint32_t moment) {
  RunUnderDbLock("SaveLastReportTime Lock MySQL异常", [&] {
    CDbConnection& db = *settings_.db;
    if (!db.Execute("update SYS_PARA set PARA_VALUE='" + std::to_string(moment) +
                    "' where PARA_NAME='VOVODEROZA_BUG_REPORT';")) {
      WriteLog(1024, "更新上次BugReport的时间失败(%s)", db.ErrorText().c_str());
    }
  });
}

void CBugReportThread::ScanDumps(const std::string& folder, std::uint32_t last, std::uint32_t now) {
  // Dumps already in found_ from the unsent list are not added twice. Because waiting_ is built
  // from found_, unsent dumps queue before newly found ones.
  for (std::string& path : FindNewDumps(folder, last, now)) {
    if (std::find(found_.begin(), found_.end(), path) == found_.end()) found_.push_back(std::move(path));
  }
  waiting_.assign(found_.begin(), found_.end());
  StartWaitingUploads();
}

void CBugReportThread::StartWaitingUploads() {
  // The loop ends on a stop, when nothing is waiting, or when uploads_ is at the limit.
  // WM_UPLOAD_ENDED calls it again to fill each freed place.
  while (!stopping_ && !waiting_.empty() && uploads_.size() < kMaxSimultaneousUploads) {
    const std::string path = std::move(waiting_.front());
    waiting_.pop_front();
    // A dump whose thread cannot be made is dropped, as a failed upload is.
    if (!StartUpload(path) && settings_.progress) settings_.progress->UploadEnded();
  }
}

bool CBugReportThread::StartUpload(const std::string& path) {
  // The thread is made suspended, so every field below is set before it can run.
  CHttpFlieThread* upload = CreateSuspendedMessageThread<CHttpFlieThread>();
  if (upload == nullptr) return false;
  const ThreadId id = upload->GetThreadId();
  // Copying the strings and inserting into uploads_ can throw. The unstarted thread is then
  // deleted and the dump counts as failed.
  try {
    upload->ServiceType = endpoint_.serviceType;
    upload->Server = endpoint_.server;
    upload->Port = endpoint_.port;
    upload->Object = endpoint_.object;
    upload->CaFile = endpoint_.caFile;
    upload->FilePath = path;
    // Owner is this thread, so WM_UPLOAD_ENDED comes back here to free the place.
    upload->Owner = CurrentMessageThreadId();
    upload->QuitAfterUpload = true;
    // Every upload shares cancel_, so the one Cancel in Stop reaches them all.
    upload->Cancel = cancel_;
    uploads_.insert(id);
  } catch (...) {
    delete upload;
    return false;
  }
  if (!upload->ResumeThread()) {
    uploads_.erase(id);
    delete upload;
    return false;
  }
  // The start message is posted only after the resume succeeded and the id is in uploads_.
  PostThreadMessage(id, WM_UPLOAD_START, CurrentMessageThreadId(), 0);
  return true;
}

void CBugReportThread::OnThreadMessage(const ThreadMessage& message) {
  if (message.message == WM_BUGREPORT_COMMAND) {
    if (message.wParam != CMD_THREAD_QUIT) return;
    // Stop runs before WM_QUIT so that the uploads are joined and the unsent list is saved before
    // the loop ends.
    Stop();
    PostThreadMessage(CurrentMessageThreadId(), WM_QUIT, 0, 0);
  } else if (message.message == WM_UPLOAD_ENDED) {
    const ThreadId upload = static_cast<ThreadId>(message.wParam);
    // An id not in uploads_ is ignored, so a repeated or stray message cannot count an upload
    // twice toward progress.
    if (uploads_.erase(upload) == 0) return;
    // The upload thread sends this as its last word: joining it takes a
    // moment at most, and leaves nothing of it behind.
    ThreadEndedEvent.WaitFor(upload);
    if (settings_.progress) settings_.progress->UploadEnded();
    StartWaitingUploads();
  }
}

void CBugReportThread::Stop() {
  stopping_ = true;
  cancel_->Cancel();
  // Every running upload thread is joined before its interrupted list is read.
  for (ThreadId id : uploads_) ThreadEndedEvent.WaitFor(id);
  uploads_.clear();
  // The cut-off uploads and the dumps that still waited are left for the
  // next start, in the order they were chosen.
  std::vector<std::string> stopped = cancel_->Interrupted();
  stopped.insert(stopped.end(), waiting_.begin(), waiting_.end());
  waiting_.clear();
  std::vector<std::string> unsent;
  // Walking found_ keeps the order in which the dumps were chosen, while the stopped list only
  // decides membership.
  for (const std::string& path : found_) {
    if (std::find(stopped.begin(), stopped.end(), path) != stopped.end()) unsent.push_back(path);
  }
  // When nothing is left unsent, no file is written.
  if (unsent.empty()) return;
  if (const int error = SaveUnsentDumps(dumpFolder_, unsent); error != 0) {
    WriteLog(1024, "保存未发送的BugReport列表失败(%s/%s: %s)", dumpFolder_.c_str(), kUnsentDumpsFile,
             GetErrorText(error).c_str());
  }
}

ThreadId StartBugReportThread(tagBugReportSettings settings, std::atomic<ThreadId>& bugReportThread) {
  const ThreadId id = BeginMessageThread<CBugReportThread>(std::move(settings));
  bugReportThread.store(id);
  return id;
}

void StopBugReportThread(std::atomic<ThreadId>& bugReportThread) {
  // exchange(0) lets only one caller post the stop. A 0 means no thread was started or another
  // caller is already stopping it.
  const ThreadId id = bugReportThread.exchange(0);
  if (id == 0) return;
  PostThreadMessage(id, WM_BUGREPORT_COMMAND, CMD_THREAD_QUIT, 0);
  // Returns only after the thread has ended, which is after its Stop saved the unsent dumps.
  ThreadEndedEvent.WaitFor(id);
}
