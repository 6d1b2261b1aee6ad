// Plain, slow models of the squeezed stream used to check the real codecs:
// a stream builder for hand-made bodies, a reference encoder (a map for the
// dictionary, whole vectors for input and output, buffer edges computed from
// counts) and a reference decoder (byte-indexed word reader) that also
// records what it met at every checkpoint.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

namespace mox::ref {

using Bytes = std::vector<uint8_t>;

// Writes fields most significant bit first into 16-bit words, high byte
// first, as a writer of the format does.
struct StreamBuilder {
    Bytes body;
    uint32_t acc = 0;  // pending bits, right-aligned
    uint32_t count = 0;

    void put(uint32_t value, uint32_t width) {
        for (uint32_t i = width; i-- > 0;) {
            acc = (acc << 1) | ((value >> i) & 1u);
            if (++count == 16) {
                body.push_back(static_cast<uint8_t>(acc >> 8));
                body.push_back(static_cast<uint8_t>(acc));
                acc = 0;
                count = 0;
            }
        }
    }
    // The rest of the word in `bit` (nothing when the word is empty).
    void pad(uint32_t bit) {
        while (count != 0) put(bit, 1);
    }
    // A stored block after its flag or continuation bit: padding, length,
    // data. The following bits start a fresh word.
    void stored(const Bytes& data, uint32_t pad_bit = 1) {
        pad(pad_bit);
        body.push_back(static_cast<uint8_t>(data.size() >> 8));
        body.push_back(static_cast<uint8_t>(data.size()));
        body.insert(body.end(), data.begin(), data.end());
    }
    // The end of the stream: the partial word padded with zeros, cut to one
    // byte when it holds 8 bits or fewer.
    Bytes finish() const {
        Bytes out = body;
        if (count != 0) {
            uint32_t word = acc << (16 - count);
            out.push_back(static_cast<uint8_t>(word >> 8));
            if (count > 8) out.push_back(static_cast<uint8_t>(word));
        }
        return out;
    }
};

// --- Reference encoder -----------------------------------------------------

// The body the encoder must write for `in` with transfer buffers of `b` bytes.
inline Bytes encode(const Bytes& in, uint32_t b) {
    Bytes body;
    uint32_t acc = 0, count = 0, width = 9, next = 256;
    bool edge = true;
    size_t ck_in = 0, ck_out = 0;
    uint32_t ck_acc = 0, ck_count = 0;
    std::map<uint32_t, uint32_t> dict;

    auto word_out = [&](uint32_t word) {
        if (body.size() % b >= b - 2) edge = true;  // through the sink
        body.push_back(static_cast<uint8_t>(word >> 8));
        body.push_back(static_cast<uint8_t>(word));
    };
    auto put = [&](uint32_t value, uint32_t w) {
        for (uint32_t i = w; i-- > 0;) {
            acc = (acc << 1) | ((value >> i) & 1u);
            if (++count == 16) {
                word_out(acc);
                acc = 0;
                count = 0;
            }
        }
    };
    auto reset = [&] {
        dict.clear();
        next = 256;
        width = 9;
    };
    if (in.empty()) return body;

    uint32_t p = in[0];
    size_t consumed = 1;  // bytes taken from the source
    ck_acc = acc;
    ck_count = count;
    for (;;) {
        if (consumed == in.size()) break;
        uint32_t x = in[consumed];
        if (consumed % b == 0) edge = true;  // this byte came with a refill
        consumed += 1;
        auto it = dict.find((p << 8) | x);
        if (it != dict.end()) {
            p = it->second;
            continue;
        }
        put(p, width);
        dict[(p << 8) | x] = next;
        next += 1;
        p = x;
        if (next % 512 != 0) continue;
        // Checkpoint; in_pos - ckpt_in_pos and out_pos - ckpt_out_pos as counts.
        uint16_t i_count = static_cast<uint16_t>(consumed - ck_in);
        uint16_t o_count = static_cast<uint16_t>(body.size() - ck_out);
        if (!edge && static_cast<uint16_t>(o_count - 3) > i_count) {
            body.resize(ck_out);
            // Bits of the checkpoint's word: acc was left-aligned there.
            acc = ck_acc >> (16 - ck_count);
            count = ck_count;
            put(0xFFFF, 16 - count);
            body.push_back(static_cast<uint8_t>(i_count >> 8));
            body.push_back(static_cast<uint8_t>(i_count));
            body.insert(body.end(), in.begin() + static_cast<long>(ck_in - 1),
                        in.begin() + static_cast<long>(ck_in - 1 + i_count));
            acc = 0;
            count = 0;
            ck_acc = 0;
            ck_count = 0;
            edge = false;
            ck_in = consumed;
            ck_out = body.size();
            put(0, 1);
            reset();
            continue;
        }
        edge = false;
        ck_acc = count == 0 ? 0 : (acc << (16 - count)) & 0xFFFF;
        ck_count = count;
        ck_in = consumed;
        ck_out = body.size();
        put(next >= 12288 ? 1 : 0, 3);
        if (next >= 12288) {
            reset();
        } else {
            width = 0;
            while ((next >> width) != 0) width += 1;
        }
    }
    put(p, width);
    if (count != 0) {
        uint32_t word = acc << (16 - count);
        body.push_back(static_cast<uint8_t>(word >> 8));
        if (count > 8) body.push_back(static_cast<uint8_t>(word));
    }
    return body;
}

// --- Reference decoder -----------------------------------------------------

enum EventKind { EV_GO_ON, EV_RESET, EV_STORED };

struct Event {
    EventKind kind;
    uint32_t n;      // reader's next free code + 1 (the writer's N) at the checkpoint
    uint32_t value;  // EV_RESET: the 2-bit field (4 for the self reset); EV_STORED: length
};

struct Decoded {
    Bytes out;
    int result = 0;  // 0 end of body, -1 corrupt
    std::vector<Event> events;
};

// Decodes `body` as the format says, with the decoder's own choices for bad
// input: a code above the next free code, a prefix chain leaving 256..22527 or
// a string over 22,528 bytes give -1; a stored block cut short keeps what is
// there. Tables start zeroed.
inline Decoded decode(const Bytes& body) {
    Decoded d;
    std::vector<uint32_t> prefix(22528, 0);
    std::vector<uint8_t> suffix(22528, 0);
    size_t pos = 0;
    uint32_t word = 0, used = 16;
    bool lone = false;
    bool ended = false;

    auto read = [&](uint32_t w, uint32_t& v) -> bool {
        if (lone) return false;
        uint32_t left = 16 - used;
        if (left >= w) {
            used += w;
            v = (word >> (16 - used)) & ((1u << w) - 1);
            return true;
        }
        if (pos >= body.size()) return false;
        uint32_t need = w - left;
        uint32_t top = word & ((1u << left) - 1);
        if (pos + 1 == body.size()) {
            if (need > 8) return false;
            word = static_cast<uint32_t>(body[pos]) << 8;
            pos += 1;
            lone = true;
        } else {
            word = (static_cast<uint32_t>(body[pos]) << 8) | body[pos + 1];
            pos += 2;
        }
        used = need;
        v = (top << need) | (word >> (16 - need));
        return true;
    };
    auto expand = [&](uint32_t c, Bytes& s) -> bool {
        Bytes rev;
        while (c >= 256) {
            if (c >= 22528 || rev.size() > 22528) return false;
            rev.push_back(suffix[c]);
            c = prefix[c];
        }
        rev.push_back(static_cast<uint8_t>(c));
        s.assign(rev.rbegin(), rev.rend());
        return true;
    };

    uint32_t next = 256, width = 9, prev = 0, first = 0, code = 0;
    bool run_start = true;
    while (!ended) {
        if (!read(width, code)) break;
        if (run_start) {
            d.out.push_back(static_cast<uint8_t>(code));
            prev = code;
            first = code & 0xFF;
            run_start = false;
            continue;
        }
        // A code equal to the next free code defines its entry first and is
        // then expanded through it; any other code is expanded first.
        Bytes s;
        if (code > next) {
            d.result = -1;
            return d;
        }
        if (code == next) {
            prefix[next] = prev;
            suffix[next] = static_cast<uint8_t>(first);
        }
        if (code < 256) {
            s.push_back(static_cast<uint8_t>(code));
        } else {
            if (!expand(code, s)) return d.result = -1, d;
            if (s.size() > 22528) return d.result = -1, d;
        }
        if (code != next) {
            prefix[next] = prev;
            suffix[next] = s[0];
            first = s[0];
        }
        prev = code;
        d.out.insert(d.out.end(), s.begin(), s.end());
        next += 1;
        if ((next + 1) % 512 != 0) continue;

        uint32_t flag = 0, bits = 0;
        if (!read(1, flag)) break;
        bool reset = true;
        if (flag == 1) {
            uint32_t more = 1;
            while (more == 1) {
                if (used != 16 && !read(16 - used, bits)) {
                    ended = true;
                    break;
                }
                if (pos + 2 > body.size()) {
                    ended = true;
                    break;
                }
                uint32_t len = (static_cast<uint32_t>(body[pos]) << 8) | body[pos + 1];
                pos += 2;
                d.events.push_back({EV_STORED, next + 1, len});
                size_t take = std::min<size_t>(len, body.size() - pos);
                d.out.insert(d.out.end(), body.begin() + static_cast<long>(pos),
                             body.begin() + static_cast<long>(pos + take));
                pos += take;
                if (take < len || !read(1, more)) {
                    ended = true;
                    break;
                }
            }
        } else {
            if (!read(2, bits)) break;
            if (bits == 0 && next <= 22526) {
                reset = false;
                d.events.push_back({EV_GO_ON, next + 1, 0});
                width = 0;
                while (((next + 1) >> width) != 0) width += 1;
            } else {
                d.events.push_back({EV_RESET, next + 1, bits == 0 ? 4u : bits});
            }
        }
        if (reset && !ended) {
            next = 256;
            width = 9;
            run_start = true;
        }
    }
    return d;
}

}  // namespace mox::ref
