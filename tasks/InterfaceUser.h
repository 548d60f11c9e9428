#pragma once
// The web application's interface users, by which the PHP scripts the
// service runs recognise it: "VovodeRoza", whose password (digested twice)
// is handed to every script, and "SmsRemind". A password that is still the
// installation's default is replaced by a random one.
//
// Every function here runs with DbLock held by the caller.

#include <ctime>
#include <mutex>
#include <string>

class CDbConnection;

// The interface user id and password handed to scripts. Written by the
// scheduler thread, read by any worker: a reader gets the old or the new
// value whole.
class CInterfaceCredentials {
 public:
  std::string UserId() const;
  std::string Password() const;
  void Set(const std::string& userId, const std::string& password);

 private:
  mutable std::mutex lock_;  // guards the two texts
  std::string userId_;
  std::string password_;
};

// Marks of a default password: the double digest of VovodeRoza's, and
// SmsRemind's stored password itself.
inline constexpr const char* kExtUserDefaultMark = "5f0c3a9e71b24d8a96e0c1f7b3a2d458";
inline constexpr const char* kSmsRemindDefaultMark = "a4e7b19c02d36f58e1c9b7d04f6a2e31";

// Reads "VovodeRoza", sets `credentials` to it and its double-digested
// password, and renews a default password (then reads again). 1 on success,
// 0 when the user cannot be read (logged).
// `defaultMark` is the double digest that marks the default password.
int ReloadExtUser(CDbConnection& db, CInterfaceCredentials& credentials,
                  const std::string& defaultMark = kExtUserDefaultMark);

// Renews "SmsRemind"'s password when it is the default. 1 on success, 0 when
// the user cannot be read (logged).
int CheckSmsRemindUser(CDbConnection& db, const std::string& defaultMark = kSmsRemindDefaultMark);

// Store a new random password for the user; 0 when the update is refused
// (logged). `now` seeds the draw, so two renewals within one second give the
// same password.
int RenewExtUserPassword(CDbConnection& db, std::time_t now = std::time(nullptr));
int RenewSmsRemindPassword(CDbConnection& db, std::time_t now = std::time(nullptr));

// The password a renewal stores for `seedConstant` at time `now`.
std::string NewInterfacePassword(const char* seedConstant, std::time_t now);

// The first number (0..32767) of a small linear-congruential generator
// seeded with `seed`: the draw that the renewals and the drawn start time of
// the automatic task use.
int DrawSeededRandom(unsigned seed);
