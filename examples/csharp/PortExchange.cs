// SPDX-License-Identifier: MIT
// Two ports at once with ZorvanePort: a text command on each, then a binary
// frame (a length byte and that many bytes, NUL, 0xFF and "\r\n" among them)
// sent back by the instrument, read by count on one port and by gap on the
// other.
//
//   mono PortExchange.exe PORT_A PORT_B    e.g. the ports two `zorvane sim` print
//
// The instruments are expected to answer "FRAMES" with "OK" and then to send
// every frame back as it came until the empty frame (a single 0 byte), as
// the virtual instrument does.
//
// Build: mcs -out:PortExchange.exe PortExchange.cs ZorvanePort.cs ZorvanePortNative.cs
//            ZorvaneException.cs ZorvaneNative.cs
// Exits 0 when every reply came back intact, 1 otherwise, 2 on wrong usage.

using System;
using System.Linq;
using System.Text;
using Zorvane;

static class PortExchange
{
    const int BaudRate = 9600;
    const int ReplyTimeoutMs = 2000;
    const int GapMs = 200;

    static readonly Encoding Latin1 = Encoding.GetEncoding("iso-8859-1");
    static readonly byte[] LineEnd = { (byte)'\n' };

    static void Send(ZorvanePort port, string line)
    {
        port.Write(Latin1.GetBytes(line + "\n"), ReplyTimeoutMs);
    }

    static string ReadLine(string label, ZorvanePort port)
    {
        byte[] reply = port.ReadUntil(LineEnd, 256, ReplyTimeoutMs);
        string text = Latin1.GetString(reply).TrimEnd('\r', '\n');
        Console.WriteLine("< {0}: {1}", label, text);
        return text;
    }

    static string Hex(byte[] bytes)
    {
        return string.Join(" ", bytes.Select(b => b.ToString("X2")));
    }

    static bool Check(string label, byte[] got, byte[] sent)
    {
        Console.WriteLine("< {0}: {1}", label, Hex(got));
        if (got.SequenceEqual(sent)) return true;
        Console.WriteLine("  ({0}: the frame did not come back as sent)", label);
        return false;
    }

    // By count: the length byte, then exactly that many bytes.
    static byte[] ReadFrameByCount(ZorvanePort port)
    {
        byte[] length = port.Read(1, ReplyTimeoutMs);
        return length.Concat(port.Read(length[0], ReplyTimeoutMs)).ToArray();
    }

    static int Run(ZorvanePort a, ZorvanePort b)
    {
        int failed = 0;
        foreach (ZorvanePort port in new[] { a, b }) Send(port, "*IDN?");
        ReadLine("A", a);
        ReadLine("B", b);
        foreach (ZorvanePort port in new[] { a, b }) {
            Send(port, "FRAMES");
            if (ReadLine(port == a ? "A" : "B", port) != "OK") ++failed;
        }
        if (failed != 0) return failed;

        byte[] frameA = { 5, 0x00, 0xFF, 0x0D, 0x0A, 0x00 };
        byte[] frameB = { 4, 0xFF, 0xFF, 0x00, 0x7F };
        a.Write(frameA, ReplyTimeoutMs);
        b.Write(frameB, ReplyTimeoutMs);
        if (!ZorvanePort.WaitAny(new[] { a, b }, ReplyTimeoutMs).Any(ready => ready)) {
            Console.WriteLine("  (neither port answered within {0} ms)", ReplyTimeoutMs);
            return 1;
        }
        if (!Check("A", ReadFrameByCount(a), frameA)) ++failed;
        if (!Check("B", b.Read(512, ReplyTimeoutMs, GapMs), frameB)) ++failed;

        // The empty frame returns each instrument to commands.
        byte[] empty = { 0 };
        foreach (ZorvanePort port in new[] { a, b }) {
            port.Write(empty, ReplyTimeoutMs);
            if (!port.Read(1, ReplyTimeoutMs).SequenceEqual(empty)) ++failed;
        }

        // A failure is an exception with the library's result and reason: a
        // pseudo-terminal has no modem lines.
        try {
            a.SetDtr(false);
            a.SetDtr(true);
            Console.WriteLine("DTR on {0}: lowered and raised", a.Name);
        } catch (ZorvaneException e) when (e.Result == ZorvaneResult.NotSupported) {
            Console.WriteLine("DTR on {0}: {1} ({2})", a.Name, e.Result, e.Message);
        }
        return failed;
    }

    static int Main(string[] args)
    {
        if (args.Length != 2 || args[0] == "-h" || args[0] == "--help") {
            Console.Error.WriteLine("usage: PortExchange.exe PORT_A PORT_B");
            return 2;
        }
        try {
            using (var a = new ZorvanePort(args[0], BaudRate))
            using (var b = new ZorvanePort(args[1], BaudRate)) {
                Console.WriteLine("Opened {0} as A and {1} as B at {2} baud, 8N1", a.Name, b.Name, BaudRate);
                int failed = Run(a, b);
                if (failed != 0) {
                    Console.Error.WriteLine("{0} of the replies did not come back intact", failed);
                    return 1;
                }
            }
        } catch (ZorvaneException e) {
            Console.Error.WriteLine("{0} (result {1}, {2})", e.Message, (int)e.Result, e.Result);
            return 1;
        }
        Console.WriteLine("Closed {0} and {1}: every reply came back intact", args[0], args[1]);
        return 0;
    }
}
