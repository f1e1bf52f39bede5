// What the raw-socket senders (ICMP echo, TCP SYN) share: the room their receive
// queue gets, the rhythm of reading answers between sends, and the retrying of a send
// the kernel has no room for.
#pragma once

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>

namespace tessul::raw_sending {

// What the kernel charges a receive queue for one queued answer: a small datagram
// travels in a buffer whose true size is several hundred bytes (under 1 KiB with the
// usual drivers, loopback and veth included).
inline constexpr std::size_t answer_charge = 1024;
inline constexpr std::size_t least_receive_buffer = 256 * 1024;
inline constexpr std::size_t most_receive_buffer = 64 * 1024 * 1024;

// Answers are read after every this many sends, so that a burst of early answers never
// waits behind the rest of the sends.
inline constexpr std::size_t sends_between_reads = 32;

// A send the kernel cannot take right now (its queues full) is tried again after a
// short pause, a few times; the pauses of one call are bounded in number as well.
inline constexpr auto send_pause = std::chrono::milliseconds(1);
inline constexpr int send_retries = 10;
inline constexpr int most_send_pauses = 2000;

inline bool queue_full(int error) noexcept {
    return error == ENOBUFS || error == EAGAIN || error == ENOMEM;
}

// Room for `answers` queued answers (within bounds), so that none is dropped for want
// of queue space while the sends go out or before the window's reads. The privileged
// option passes the system's cap on receive buffers; without the right to use it the
// ordinary option is capped there. Never shrinks the buffer.
inline void grow_receive_buffer(int fd, std::size_t answers) noexcept {
    const std::size_t wanted =
        std::clamp(answers * answer_charge, least_receive_buffer, most_receive_buffer);
    int current = 0;
    socklen_t len = sizeof current;
    if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &current, &len) == 0 &&
        static_cast<std::size_t>(current) >= wanted) {
        return;
    }
    const int value = static_cast<int>(wanted / 2);  // the kernel doubles what it is given
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &value, sizeof value) != 0) {
        (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &value, sizeof value);
    }
}

}  // namespace tessul::raw_sending
