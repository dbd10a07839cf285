// The old status code of a delete event's kind, by which the tests name the
// points of a run they hold the worker at.
#pragma once

#include <cstdint>

#include "core/messages.h"
#include "removal/delete_worker.h"

namespace zantor::test {

inline int64_t CodeOf(DeleteEvent::Kind kind) {
  switch (kind) {
    case DeleteEvent::Kind::kStarted:
      return DELETE_STARTED;
    case DeleteEvent::Kind::kItemDone:
      return DELETE_ITEM_DONE;
    case DeleteEvent::Kind::kFinished:
      return DELETE_FINISHED;
    case DeleteEvent::Kind::kFault:
      break;
  }
  return DELETE_FAULT;
}

}  // namespace zantor::test
