// The short model designations of the device, by the model id of the device record (byte 21);
// looked up with str_of_id, which gives NULL for a model without one.
#pragma once

#include "common_lib/id_str_func.h"

inline constexpr ID_STR_ENTRY_TYPE a1tModelDesignations[] = {
    {57, 0, "K713"}, {58, 0, "K716"}, {54, 0, "K723"}, {59, 0, "K726"}, {0, 0, nullptr}};
