// The extract driver: walks archive_list and writes every selected entry back
// out as a file of the working directory.
#pragma once

#include <cstdint>

#include "core/entry.h"

namespace mox {

int16_t extract_run();
int16_t extract_entry(int handle, uint32_t list, uint32_t offsets, int i);
int16_t confirm_overwrite(const EntryHeader* header);
int16_t unstore_entry(int handle, const EntryHeader* header);
int16_t unsqueeze_entry(int handle, const EntryHeader* header);
int16_t remove_extracted(int handle);

// Clears the driver's module state (in-process tests).
void extract_reset();

}  // namespace mox
