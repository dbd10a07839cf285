// Qt orders what a worker thread posts to the GUI thread through its
// posted-event queue, whose locks ThreadSanitizer cannot see (Qt is not built
// for it). Whoever makes an event on another thread calls Publish once the
// event is whole and before posting it; the GUI thread calls Receive before it
// first reads such an event, and before it frees one. Both take one lock, an
// order the sanitizer can see; uncontended, it costs next to nothing.
#pragma once

namespace zantor::handover {

void Publish();
void Receive();

}  // namespace zantor::handover
