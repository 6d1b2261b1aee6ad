// The add driver: walks dir_list and appends every selected file to the
// archive, stored or squeezed.
#pragma once

#include <cstdint>

#include "core/entry.h"

namespace mox {

int16_t add_run();
int16_t add_file(int handle, uint32_t list, int i);
int find_existing(const char* name);
int16_t resolve_existing(int handle, int i);
uint8_t choose_method(const char* name);
int16_t write_body(int handle, uint8_t method, uint32_t list, int i);
int16_t store_file(int handle, EntryHeader* header);
int16_t squeeze_file(int handle, EntryHeader* header);
int16_t fill_from_directory(const char* name, EntryHeader* header);
int32_t file_length(const char* name);
void delete_source(uint32_t list, int i);
[[noreturn]] void add_disk_full_exit(int handle, int32_t header_pos);
// The sink's stop for a full output buffer that cannot be written: closes the
// source and runs add_disk_full_exit with archive_handle and header_pos.
[[noreturn]] void add_sink_write_failed();

// Clears the driver's module state (in-process tests).
void add_reset();

}  // namespace mox
