// Which string of the language module shows a worker's status code.
#pragma once

#include <cstdint>

namespace zantor {

// A login status (LoginEvent code and sub-code) -> string number; 0 for an empty text.
unsigned LoginStatusStringId(int64_t code, int64_t subCode);

// A row's status code (ITEM_*) -> string number of the row's status text; 0 for none.
unsigned ItemStatusStringId(int64_t code);

}  // namespace zantor
