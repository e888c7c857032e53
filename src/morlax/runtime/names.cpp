// Interned names for C strings.  Looking a global, an attribute or a keyword
// up by a C string would otherwise decode, hash and free a new str on every
// call, and a str that is not interned also misses the interpreter's
// attribute cache.  Each name is interned once and kept for the life of the
// process: a module lives in one interpreter only and is never unloaded.
//
// Names are found by their text.  A string literal of this module, which can
// never change, is also found by its address alone, which is cheaper still.
#include "runtime/rt.hpp"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#if defined(__linux__)
#include <link.h>
#endif

namespace rt {
namespace {

struct Entry {
    uint64_t hash;
    size_t length;
    const char* text;  // the str's own UTF-8 buffer
    PyObject* str;
};

// Open addressing over the text's hash.  Entries are published once and never
// change, so readers need no lock, also when a user turns the GIL off.
constexpr size_t kSlots = 2048;
std::atomic<const Entry*> g_slots[kSlots];

// Names beyond the table (never expected: a module uses a few hundred).
std::mutex g_overflow_mutex;
std::unordered_map<std::string, PyObject*>* g_overflow = nullptr;

// A word at a time: names are short, and this runs on every lookup.
uint64_t hash_text(const char* text, size_t* length) noexcept {
    size_t n = std::strlen(text);
    *length = n;
    constexpr uint64_t kMul = 0x9E3779B97F4A7C15ull;
    uint64_t h = n * kMul;
    const char* p = text;
    for (; n >= 8; n -= 8, p += 8) {
        uint64_t word;
        std::memcpy(&word, p, 8);
        h = (h ^ word) * kMul;
        h ^= h >> 29;
    }
    uint64_t tail = 0;
    std::memcpy(&tail, p, n);
    h = (h ^ tail) * kMul;
    return h ^ (h >> 32);
}

PyObject* overflow_name(const char* text) noexcept {
    PyObject* fresh = PyUnicode_InternFromString(text);
    if (!fresh) return nullptr;
    PyObject* result;
    {
        std::lock_guard<std::mutex> lock(g_overflow_mutex);
        if (!g_overflow) g_overflow = new std::unordered_map<std::string, PyObject*>();
        auto [it, added] = g_overflow->emplace(text, fresh);
        result = it->second;
        if (added) fresh = nullptr;  // the map keeps it
    }
    Py_XDECREF(fresh);
    return result;
}

// ---- literals of this module, by address --------------------------------

// The read-only segments of this shared object, where its string literals live.
struct Range {
    uintptr_t lo = 0, hi = 0;
};
constexpr int kMaxRanges = 4;
Range g_constant[kMaxRanges];
std::once_flag g_constant_once;
std::atomic<bool> g_constant_known{false};

void find_constant_segments() noexcept {
#if defined(__linux__)
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void*) -> int {
            const auto marker = reinterpret_cast<uintptr_t>(&g_constant);
            bool ours = false;
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr)& ph = info->dlpi_phdr[i];
                const uintptr_t lo = info->dlpi_addr + ph.p_vaddr;
                if (ph.p_type == PT_LOAD && marker >= lo && marker < lo + ph.p_memsz) ours = true;
            }
            if (!ours) return 0;
            int n = 0;
            for (int i = 0; i < info->dlpi_phnum && n < kMaxRanges; ++i) {
                const ElfW(Phdr)& ph = info->dlpi_phdr[i];
                if (ph.p_type != PT_LOAD || (ph.p_flags & PF_W)) continue;
                const uintptr_t lo = info->dlpi_addr + ph.p_vaddr;
                g_constant[n++] = Range{lo, lo + ph.p_memsz};
            }
            return 1;
        },
        nullptr);
#endif
}

bool is_constant_text(const char* text) noexcept {
    if (!g_constant_known.load(std::memory_order_acquire)) {
        std::call_once(g_constant_once, find_constant_segments);
        g_constant_known.store(true, std::memory_order_release);
    }
    const auto p = reinterpret_cast<uintptr_t>(text);
    for (const Range& r : g_constant)
        if (p >= r.lo && p < r.hi) return true;
    return false;
}

struct Literal {
    const char* text;
    PyObject* str;
};
constexpr int kLiteralBits = 10;
std::atomic<const Literal*> g_literals[size_t{1} << kLiteralBits];

size_t literal_slot(const char* text) noexcept {
    return static_cast<size_t>((reinterpret_cast<uintptr_t>(text) * 0x9E3779B97F4A7C15ull) >> (64 - kLiteralBits));
}

PyObject* name_by_text(const char* text) noexcept;

}  // namespace

PyObject* name(const char* text) noexcept {
    if (!is_constant_text(text)) return name_by_text(text);
    std::atomic<const Literal*>& slot = g_literals[literal_slot(text)];
    const Literal* literal = slot.load(std::memory_order_acquire);
    if (literal && literal->text == text) return literal->str;
    PyObject* str = name_by_text(text);
    // A slot is filled once; a literal that finds it taken keeps using the
    // lookup by text.
    if (str && !literal) {
        auto* made = new Literal{text, str};
        if (!slot.compare_exchange_strong(literal, made, std::memory_order_acq_rel)) delete made;
    }
    return str;
}

namespace {

PyObject* name_by_text(const char* text) noexcept {
    size_t length;
    const uint64_t hash = hash_text(text, &length);
    size_t slot = static_cast<size_t>(hash) & (kSlots - 1);
    Entry* made = nullptr;
    for (size_t probe = 0; probe < kSlots; ++probe, slot = (slot + 1) & (kSlots - 1)) {
        const Entry* entry = g_slots[slot].load(std::memory_order_acquire);
        while (!entry) {
            if (!made) {
                PyObject* str = PyUnicode_InternFromString(text);
                const char* utf8 = str ? PyUnicode_AsUTF8(str) : nullptr;
                if (!utf8) {
                    Py_XDECREF(str);
                    return nullptr;
                }
                made = new Entry{hash, length, utf8, str};
            }
            if (g_slots[slot].compare_exchange_strong(entry, made, std::memory_order_acq_rel))
                return made->str;
            // Another thread filled the slot first: `entry` now holds its entry.
        }
        if (entry->hash == hash && entry->length == length && std::memcmp(entry->text, text, length) == 0) {
            if (made) {
                Py_DECREF(made->str);
                delete made;
            }
            return entry->str;
        }
    }
    if (made) {
        Py_DECREF(made->str);
        delete made;
    }
    return overflow_name(text);
}

}  // namespace
}  // namespace rt
