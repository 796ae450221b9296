// SPDX-License-Identifier: MIT
// The typical exchange with an instrument, from C#: open the port, send three
// commands with WriteRS232Buffer, read each reply up to its "\n", close.
//
//   mono Exchange.exe PORT      e.g. /dev/ttyUSB0, COM3, or the port `zorvane sim` prints
//
// Build: mcs -out:Exchange.exe Exchange.cs ZorvaneNative.cs
// Exits 0 when every command got a reply, 1 otherwise, 2 on wrong usage.

using System;
using System.Text;
using Zorvane;

static class Exchange
{
    const uint BaudRate = 9600;
    const ushort ReplyTimeoutMs = 2000;

    // The library's text is 8-bit: one byte, one character.
    static readonly Encoding Latin1 = Encoding.GetEncoding("iso-8859-1");

    // The text in a destination buffer, up to its NUL.
    static string Text(byte[] buffer)
    {
        int length = Array.IndexOf(buffer, (byte)0);
        return Latin1.GetString(buffer, 0, length < 0 ? buffer.Length : length);
    }

    static bool Report(string command, string reply)
    {
        if (reply.Length == 0) {
            Console.WriteLine("  (no reply ending in \"\\n\" within {0} ms)", ReplyTimeoutMs);
            return false;
        }
        if (reply == "error") {
            Console.WriteLine("  (the read failed: the port was closed or is not open)");
            return false;
        }
        Console.WriteLine("< {0}", reply.TrimEnd('\r', '\n'));
        return true;
    }

    static bool Send(string command)
    {
        Console.WriteLine("> {0}", command);
        byte[] line = Latin1.GetBytes(command + "\n");
        if (NativeMethods.WriteRS232Buffer(line, (uint)line.Length) != 1) {
            Console.WriteLine("  (not sent: the port is not open)");
            return false;
        }
        return true;
    }

    // The reply into a byte[]: the received bytes exactly.
    static bool Query(string command)
    {
        if (!Send(command)) return false;
        var reply = new byte[NativeMethods.BufferSize];
        NativeMethods.ReadRS232(reply, 0, (byte)'\n', ReplyTimeoutMs);
        return Report(command, Text(reply));
    }

    // The reply into a StringBuilder, for text that is plain ASCII.
    static bool QueryText(string command)
    {
        if (!Send(command)) return false;
        var reply = new StringBuilder(NativeMethods.BufferSize);
        NativeMethods.ReadRS232(reply, 0, (byte)'\n', ReplyTimeoutMs);
        return Report(command, reply.ToString());
    }

    static int Main(string[] args)
    {
        if (args.Length != 1 || args[0] == "-h" || args[0] == "--help") {
            Console.Error.WriteLine("usage: Exchange.exe PORT");
            return 2;
        }
        string port = args[0];
        // 9600 baud, no parity (0), 8 data bits, one stop bit (0).
        if (NativeMethods.OpenRS232(port, BaudRate, 0, 8, 0) != 1) {
            Console.Error.WriteLine("cannot open {0} at {1} baud, 8N1: no such device, in use by "
                                    + "another program, or no permission", port, BaudRate);
            return 1;
        }
        Console.WriteLine("Opened {0} at {1} baud, 8N1", port, BaudRate);
        int failed = 0;
        if (!QueryText("*IDN?")) ++failed;
        if (!Query("MEAS?")) ++failed;
        if (!Query("ECHO hello from C#")) ++failed;
        NativeMethods.Close();
        if (failed != 0) {
            Console.Error.WriteLine("{0} of 3 commands got no reply", failed);
            return 1;
        }
        Console.WriteLine("Closed {0}: 3 of 3 commands answered", port);
        return 0;
    }
}
