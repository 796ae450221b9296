#!/usr/bin/python3
# SPDX-License-Identifier: MIT
"""pyserial: Serial.write and Serial.read_until; counted reads with read(n).
PORT may be a URL for serial_for_url (rfc2217://, socket://). The mode multi
runs one thread per port in this one process.

The same modes, steps and JSON output as the C++ contenders (harness.h).
"""
import json
import resource
import sys
import threading
import time

import serial

COMMAND_SIZE = 9
LONG_REPLY_SIZE = 256
LINE_SIZE = 64
WARM_UP = 50
READ_LIMIT_S = 1.0  # the time limit of every read in the round-trip loops


def short_command(n):
    return b"E%07u\n" % (n % 10000000)


def long_command(n):
    return b"L%07u\n" % (n % 10000000)


def long_reply(n):
    reply = bytearray(long_command(n)[:-1] + b" ")
    while len(reply) < LONG_REPLY_SIZE - 1:
        reply.append(ord("a") + (n + len(reply)) % 26)
    return bytes(reply) + b"\n"


def stream_bytes(total):
    lines = []
    for seq in range((total + LINE_SIZE - 1) // LINE_SIZE):
        filler = bytes(ord("a") + (seq + i) % 26 for i in range(11, LINE_SIZE - 1))
        lines.append(b"%010u " % (seq % 10000000000) + filler + b"\n")
    return b"".join(lines)[:total]


def open_port(path, timeout):
    if "://" in path:
        # rfc2217:// or socket://; an RFC 2217 URL takes ?ign_set_control,
        # for ser2net never answers DTR/RTS on a device without modem lines.
        return serial.serial_for_url(path, 115200, bytesize=8, parity="N", stopbits=1, timeout=timeout)
    return serial.Serial(path, 115200, bytesize=8, parity="N", stopbits=1, timeout=timeout)


def micros_since(start):
    return (time.perf_counter_ns() - start) / 1e3


def max_rss_kb():
    # VmHWM, as the C++ contenders: ru_maxrss includes the exec'ing driver.
    try:
        with open("/proc/self/status") as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def cpu_and_switches():
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return (usage.ru_utime + usage.ru_stime) * 1e6, usage.ru_nvcsw + usage.ru_nivcsw


def round_trips(port, warm_up, count, command, expected):
    """As the harness: the measured trips that brought the right reply, the slowest trip (measured, or failed in
    the warm-up), CPU µs and context switches per measured trip, and the errors. A trip that lasted the read's
    whole limit is an error even when the reply came."""
    trips = []
    slowest = 0.0
    errors = 0

    def run(i, measured):
        nonlocal slowest, errors
        sent = command(i)
        start = time.perf_counter_ns()
        port.write(sent)
        reply = port.read_until(b"\n")
        micros = micros_since(start)
        failed = reply != expected(i) or micros >= READ_LIMIT_S * 1e6
        errors += failed
        if measured or failed:
            slowest = max(slowest, micros)
        if measured and not failed:
            trips.append(micros)

    for i in range(warm_up):
        run(i, False)
    cpu_before, switches_before = cpu_and_switches()
    for i in range(warm_up, warm_up + count):
        run(i, True)
    cpu_after, switches_after = cpu_and_switches()
    per_trip = 1 / count if count else 0.0
    return (trips, slowest, (cpu_after - cpu_before) * per_trip, (switches_after - switches_before) * per_trip,
            errors)


def latency(path, short_count, long_count, cycles):
    opened, close_idle = [], []
    for _ in range(cycles):
        start = time.perf_counter_ns()
        port = open_port(path, READ_LIMIT_S)
        opened.append(micros_since(start))
        time.sleep(0.03)
        start = time.perf_counter_ns()
        port.close()
        close_idle.append(micros_since(start))

    start = time.perf_counter_ns()
    port = open_port(path, READ_LIMIT_S)
    opened.append(micros_since(start))
    short_trip, short_max, cpu_short, csw_short, short_errors = round_trips(
        port, WARM_UP, short_count, short_command, short_command)
    long_trip, _, cpu_long, csw_long, long_errors = round_trips(
        port, WARM_UP // 2, long_count, long_command, long_reply)
    start = time.perf_counter_ns()
    port.close()
    close_traffic = [micros_since(start)]
    return {"mode": "latency", "open_us": opened, "close_idle_us": close_idle,
            "close_traffic_us": close_traffic, "rt_short_us": short_trip,
            "rt_long_us": long_trip, "rt_short_max_us": short_max, "cpu_short_us": cpu_short,
            "cpu_long_us": cpu_long, "csw_short": csw_short, "csw_long": csw_long,
            "errors": short_errors + long_errors, "maxrss_kb": max_rss_kb()}


def idle(path, millis):
    port = open_port(path, millis / 1e3)
    time.sleep(0.1)
    before = resource.getrusage(resource.RUSAGE_SELF)
    start = time.perf_counter_ns()
    port.read(1)
    wall = micros_since(start) / 1e3
    after = resource.getrusage(resource.RUSAGE_SELF)
    port.close()
    cpu = (after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime) * 1e3
    return {"mode": "idle", "wall_ms": wall, "cpu_ms": cpu,
            "vcsw": after.ru_nvcsw - before.ru_nvcsw,
            "ivcsw": after.ru_nivcsw - before.ru_nivcsw, "maxrss_kb": max_rss_kb()}


def compare_stream(got, expected):
    """Gaps where `got` resumes at a later whole line; bytes that fit nowhere."""
    if got == expected:
        return 0, 0
    gaps = corrupt = 0
    i = j = 0
    while i < len(got):
        # Longest run that matches from here.
        run = 0
        limit = min(len(got) - i, len(expected) - j)
        step = 4096
        while run < limit:
            n = min(step, limit - run)
            if got[i + run:i + run + n] == expected[j + run:j + run + n]:
                run += n
            elif step > 1:
                step //= 2
            else:
                break
        i += run
        j += run
        if i >= len(got):
            break
        newline = got.find(b"\n", i)
        if newline < 0 or newline + 11 > len(got):
            return gaps, corrupt + len(got) - i
        digits = got[newline + 1:newline + 11]
        if not digits.isdigit() or int(digits) * LINE_SIZE <= j or int(digits) * LINE_SIZE >= len(expected):
            return gaps, corrupt + len(got) - i
        gaps += 1
        i = newline + 1
        j = int(digits) * LINE_SIZE
    return gaps, corrupt


def receive(path, total, rate, chunk):
    expected = stream_bytes(total)
    parts = []
    received = 0
    port = open_port(path, 1.0)
    start = last = time.perf_counter_ns()
    port.write(b"S%d,%d\n" % (total, rate))
    longest = 0
    empty_reads = 0
    while received < total and time.perf_counter_ns() - last < 1e9:
        want = min(chunk, total - received)
        asked = time.perf_counter_ns()
        data = port.read(want)
        if not data:
            if time.perf_counter_ns() - asked < 0.9e9:
                empty_reads += 1  # ended early with nothing: not a time-out
            continue
        now = time.perf_counter_ns()
        if received > 0:
            longest = max(longest, now - last)
        parts.append(data)
        received += len(data)
        last = now
    port.close()
    got = b"".join(parts)
    seconds = (last - start) / 1e9
    gaps, corrupt = compare_stream(got, expected)
    return {"mode": "rx", "bytes": total, "received": len(got), "lost": max(0, total - len(got)),
            "gaps": gaps, "corrupt": corrupt, "empty_reads": empty_reads,
            "longest_wait_ms": longest / 1e6, "seconds": seconds,
            "mbps": len(got) / seconds / 1e6 if seconds > 0 else 0.0, "maxrss_kb": max_rss_kb()}


def multi(paths, count):
    """As the harness's multi: a thread per port, all measured at once after their warm-up."""
    ports = [open_port(path, READ_LIMIT_S) for path in paths]
    ready = threading.Barrier(len(ports) + 1)
    done = threading.Barrier(len(ports) + 1)
    results = [None] * len(ports)

    def serve(t):
        warm = round_trips(ports[t], WARM_UP, 0, short_command, short_command)
        ready.wait()
        results[t] = (warm[4], round_trips(ports[t], 0, count, short_command, short_command))
        done.wait()

    threads = [threading.Thread(target=serve, args=(t,)) for t in range(len(ports))]
    for thread in threads:
        thread.start()
    ready.wait()
    cpu_before, switches_before = cpu_and_switches()
    start = time.perf_counter_ns()
    done.wait()
    wall = micros_since(start)
    cpu_after, switches_after = cpu_and_switches()
    for thread in threads:
        thread.join()
    for port in ports:
        port.close()
    trips = [trip for _, result in results for trip in result[0]]
    total = len(ports) * count
    return {"mode": "multi", "ports": len(ports), "rt_multi_us": trips,
            "rt_multi_max_us": max(result[1] for _, result in results),
            "cpu_multi_us": (cpu_after - cpu_before) / total, "csw_multi": (switches_after - switches_before) / total,
            "wall_us": wall, "errors": sum(warm + result[4] for warm, result in results), "maxrss_kb": max_rss_kb()}


def main(argv):
    mode = argv[1] if len(argv) > 1 else ""
    if mode == "latency" and len(argv) == 6:
        result = latency(argv[2], int(argv[3]), int(argv[4]), int(argv[5]))
    elif mode == "idle" and len(argv) == 4:
        result = idle(argv[2], int(argv[3]))
    elif mode == "multi" and len(argv) == 4:
        result = multi(argv[2].split(","), int(argv[3]))
    elif mode == "rx" and len(argv) == 6:
        result = receive(argv[2], int(argv[3]), int(argv[4]), int(argv[5]))
    else:
        sys.stderr.write("usage: contender_pyserial.py latency|idle|rx|multi PORT ...\n")
        return 2
    print(json.dumps(result))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
