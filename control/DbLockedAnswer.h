#pragma once
// Runs a data-maintenance handler under DbLock and turns an exception into
// an answer: the lock is released first, "<failureLabel>：<message>" is
// logged (the message cut to 255 bytes), and `failureAnswer` (UTF-8) is
// answered in its wire form.

#include <string>
#include <string_view>

#include "control/ControlAnswers.h"
#include "tasks/DbLockSection.h"

template <class Handler>
std::string AnswerUnderDbLock(const char* failureLabel, std::string_view failureAnswer, Handler&& handler) {
  std::string answer;
  bool answered = false;
  RunUnderDbLock(failureLabel, [&] {
    answer = handler();
    answered = true;
  });
  return answered ? answer : WireText(failureAnswer);
}
