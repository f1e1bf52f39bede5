// What the raw-socket senders (ICMP echo, TCP SYN) share: the room their receive
// queue gets, the batching of sends, the rhythm of reading answers between them, and
// the retrying of a send the kernel has no room for.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tessul::raw_sending {

// What the kernel charges a receive queue for one queued answer: a small datagram
// travels in a buffer whose true size is several hundred bytes (under 1 KiB with the
// usual drivers, loopback and veth included).
inline constexpr std::size_t answer_charge = 1024;
inline constexpr std::size_t least_receive_buffer = 256 * 1024;
inline constexpr std::size_t most_receive_buffer = 64 * 1024 * 1024;

// Sends go out this many to a system call, and answers are read after each batch, so
// that a burst of early answers never waits behind the rest of the sends.
inline constexpr std::size_t sends_between_reads = 64;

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
// ordinary option is capped there. Never shrinks the buffer. Returns whether the
// buffer now holds all `answers`.
inline bool grow_receive_buffer(int fd, std::size_t answers) noexcept {
    const std::size_t wanted =
        std::clamp(answers * answer_charge, least_receive_buffer, most_receive_buffer);
    auto holds = [&] {
        int current = 0;
        socklen_t len = sizeof current;
        return getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &current, &len) == 0 &&
               static_cast<std::size_t>(current) >= wanted;
    };
    if (holds()) return wanted >= answers * answer_charge;
    const int value = static_cast<int>(wanted / 2);  // the kernel doubles what it is given
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &value, sizeof value) != 0) {
        (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &value, sizeof value);
    }
    return holds() && wanted >= answers * answer_charge;
}

// Datagrams of `Size` bytes to IPv4 addresses, filled slot by slot and sent together
// with sendmmsg: one system call for a whole batch instead of one a datagram.
template <std::size_t Size>
class send_batch {
public:
    static constexpr std::size_t capacity = sends_between_reads;

    // The next slot's bytes, to be filled by the caller, for `address` (host byte
    // order). Only when the batch is not full.
    std::uint8_t* add(std::uint32_t address) noexcept {
        sockaddr_in& to = to_[count_];
        to = sockaddr_in{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(address);
        return data_[count_++].data();
    }

    [[nodiscard]] std::size_t size() const noexcept { return count_; }
    [[nodiscard]] bool full() const noexcept { return count_ == capacity; }

    // Sends the datagrams in slot order and empties the batch; returns how many went
    // out. A datagram the kernel has no room for is tried again after pause(), at most
    // send_retries times in a row and while `pauses` (counted across calls) is below
    // most_send_pauses; one that still fails, or fails otherwise, is handed to
    // failed(slot, error) and left out.
    template <class Pause, class Failed>
    std::size_t flush(int fd, int& pauses, Pause&& pause, Failed&& failed) {
        for (std::size_t i = 0; i < count_; ++i) {
            iov_[i] = iovec{data_[i].data(), Size};
            headers_[i] = mmsghdr{};
            headers_[i].msg_hdr.msg_name = &to_[i];
            headers_[i].msg_hdr.msg_namelen = sizeof to_[i];
            headers_[i].msg_hdr.msg_iov = &iov_[i];
            headers_[i].msg_hdr.msg_iovlen = 1;
        }
        std::size_t next = 0, sent = 0;
        int retries = 0;
        while (next < count_) {
            const int n =
                ::sendmmsg(fd, headers_.data() + next, static_cast<unsigned>(count_ - next), 0);
            if (n > 0) {
                next += static_cast<std::size_t>(n);
                sent += static_cast<std::size_t>(n);
                retries = 0;
                continue;
            }
            const int error = n < 0 ? errno : EIO;
            if (error == EINTR) continue;
            if (queue_full(error) && retries < send_retries && pauses < most_send_pauses) {
                ++retries;
                ++pauses;
                pause();
                continue;
            }
            failed(next++, error);
            retries = 0;
        }
        count_ = 0;
        return sent;
    }

private:
    std::array<std::array<std::uint8_t, Size>, capacity> data_{};
    std::array<sockaddr_in, capacity> to_{};
    std::array<iovec, capacity> iov_{};
    std::array<mmsghdr, capacity> headers_{};
    std::size_t count_ = 0;
};

}  // namespace tessul::raw_sending
