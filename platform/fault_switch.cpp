// The fault switch: an operations table in front of the one in use that
// fails one chosen host call, so that every failure path of the workers can
// be walked through from outside, one call after another. Only worker
// programs built with MOX_FAULT_SWITCH call fault_switch_arm (the test
// builds in bin/faults/); the shipped workers never link this file, and
// MOX_FAULT means nothing to them.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

namespace mox {

namespace {

struct FaultState {
    FaultKind kind;
    uint32_t nth;               // the call that fails, counted from 1
    uint32_t calls;             // calls of that kind so far
    const char* mark;           // MOX_FAULT_MARK: created when the fault is met
    const PlatformOps* before;  // the table in use when the switch was armed
    PlatformOps base;           // a copy of it, which the switch calls
    PlatformOps ops;
};

FaultState g_fault = {FAULT_NONE, 0, 0, nullptr, nullptr, {}, {}};

struct KindName {
    FaultKind kind;
    const char* name;
};
const KindName KIND_NAMES[] = {
    {FAULT_WRITE, "write"}, {FAULT_SHORT_WRITE, "short-write"}, {FAULT_READ, "read"},
    {FAULT_SEEK, "seek"},   {FAULT_SET_LENGTH, "set-length"},   {FAULT_CREATE, "create"},
    {FAULT_CLOSE, "close"}, {FAULT_SET_TIME, "set-time"},       {FAULT_COMMIT, "commit"},
    {FAULT_FLUSH, "flush"},
};

// True when this call of `kind` is the one to fail; the mark is made then.
bool strikes(FaultKind kind) {
    if (g_fault.kind != kind) return false;
    g_fault.calls += 1;
    if (g_fault.calls != g_fault.nth) return false;
    if (g_fault.mark != nullptr) {
        int fd = open(g_fault.mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd >= 0) close(fd);
    }
    return true;
}

int32_t fault_write(int handle, const void* buf, uint32_t count) {
    // A short write needs a byte to leave out: writes of nothing do not count.
    if (count > 0 && strikes(FAULT_SHORT_WRITE)) return g_fault.base.write(handle, buf, count / 2);
    if (strikes(FAULT_WRITE)) {
        errno = EIO;
        return -1;
    }
    return g_fault.base.write(handle, buf, count);
}

int32_t fault_read(int handle, void* buf, uint32_t count) {
    if (strikes(FAULT_READ)) {
        errno = EIO;
        return -1;
    }
    return g_fault.base.read(handle, buf, count);
}

int32_t fault_seek(int handle, int32_t offset, int whence) {
    if (strikes(FAULT_SEEK)) {
        errno = EIO;
        return -1;
    }
    return g_fault.base.seek(handle, offset, whence);
}

int fault_set_length(int handle, int32_t length) {
    if (strikes(FAULT_SET_LENGTH)) {
        errno = EIO;
        return -1;
    }
    return g_fault.base.set_length(handle, length);
}

int fault_create(const char* name) {
    if (strikes(FAULT_CREATE)) {
        errno = EIO;
        return -1;
    }
    return g_fault.base.create(name);
}

// As a failed close on POSIX: the handle is gone all the same.
int fault_close(int handle) {
    if (strikes(FAULT_CLOSE)) {
        g_fault.base.close(handle);
        errno = EIO;
        return -1;
    }
    return g_fault.base.close(handle);
}

int fault_set_date_time(int handle, uint16_t date, uint16_t time) {
    if (strikes(FAULT_SET_TIME)) {
        errno = EIO;
        return -1;
    }
    return g_fault.base.set_date_time(handle, date, time);
}

int fault_commit(int handle) {
    if (strikes(FAULT_COMMIT)) {
        errno = EIO;
        return -1;
    }
    return g_fault.base.commit(handle);
}

int fault_flush_buffers() {
    if (strikes(FAULT_FLUSH)) {
        errno = EIO;
        return -1;
    }
    return g_fault.base.flush_buffers();
}

}  // namespace

bool fault_parse(const char* text, FaultKind* kind, uint32_t* nth) {
    if (text == nullptr) return false;
    const char* colon = std::strchr(text, ':');
    if (colon == nullptr || colon[1] == '\0') return false;
    uint64_t n = 0;
    for (const char* p = colon + 1; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return false;
        n = n * 10 + static_cast<uint64_t>(*p - '0');
        if (n > 0xFFFFFFFFu) return false;
    }
    if (n == 0) return false;
    for (const KindName& k : KIND_NAMES) {
        size_t len = std::strlen(k.name);
        if (static_cast<size_t>(colon - text) == len && std::strncmp(text, k.name, len) == 0) {
            *kind = k.kind;
            *nth = static_cast<uint32_t>(n);
            return true;
        }
    }
    return false;
}

bool fault_switch_arm() {
    FaultKind kind;
    uint32_t nth;
    if (!fault_parse(std::getenv("MOX_FAULT"), &kind, &nth)) return false;
    g_fault.kind = kind;
    g_fault.nth = nth;
    g_fault.calls = 0;
    g_fault.mark = std::getenv("MOX_FAULT_MARK");
    g_fault.before = platform_ops();
    g_fault.base = *g_fault.before;
    g_fault.ops = g_fault.base;
    g_fault.ops.write = fault_write;
    g_fault.ops.read = fault_read;
    g_fault.ops.seek = fault_seek;
    g_fault.ops.set_length = fault_set_length;
    g_fault.ops.create = fault_create;
    g_fault.ops.close = fault_close;
    g_fault.ops.set_date_time = fault_set_date_time;
    g_fault.ops.commit = fault_commit;
    g_fault.ops.flush_buffers = fault_flush_buffers;
    platform_set_ops(&g_fault.ops);
    return true;
}

void fault_switch_disarm() {
    if (g_fault.kind == FAULT_NONE) return;
    platform_set_ops(g_fault.before);
    g_fault.kind = FAULT_NONE;
}

}  // namespace mox
