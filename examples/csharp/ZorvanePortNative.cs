// SPDX-License-Identifier: MIT
// P/Invoke declarations of Zorvane's port objects (zorvane_port.h) for C#
// hosts; ZorvanePort wraps them. As for the twelve calls (ZorvaneNative.cs):
// every call is cdecl and returns a 32-bit result, 0 or a negative code; the
// Windows DLL is 32-bit (Platform target x86); Mono maps "zorvane" to
// libzorvane.so.0 through the program's .exe.config.

using System;
using System.Runtime.InteropServices;

namespace Zorvane
{
    public enum Parity : byte { None = 0, Odd = 1, Even = 2, Mark = 3, Space = 4 }

    // OnePointFive is not on Linux.
    public enum StopBits : byte { One = 0, OnePointFive = 1, Two = 2 }

    public enum FlowControl : byte { None = 0, RtsCts = 1, XonXoff = 2 }

    // struct zorvane_format, field for field.
    [StructLayout(LayoutKind.Sequential)]
    public struct ZorvaneFormat
    {
        public uint BaudRate;
        public byte DataBits;    // 5..8
        public byte Parity;      // Zorvane.Parity
        public byte StopBits;    // Zorvane.StopBits
        public byte FlowControl; // Zorvane.FlowControl

        public ZorvaneFormat(uint baudRate, byte dataBits, Parity parity, StopBits stopBits,
                             FlowControl flowControl)
        {
            BaudRate = baudRate;
            DataBits = dataBits;
            Parity = (byte)parity;
            StopBits = (byte)stopBits;
            FlowControl = (byte)flowControl;
        }
    }

    public static class PortNativeMethods
    {
        const string Library = NativeMethods.Library;

        // Time limits in milliseconds: this waits for ever.
        public const uint NoLimit = 0xFFFFFFFF;

        public const uint DiscardInput = 1;
        public const uint DiscardOutput = 2;

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern int zorvane_open([MarshalAs(UnmanagedType.LPStr)] string name,
                                              ref ZorvaneFormat format, uint receiveBuffer, out uint port);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern int zorvane_close(uint port);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern int zorvane_write(uint port, [In] byte[] data, uint length, uint timeoutMs,
                                               out uint written);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern int zorvane_read(uint port, [Out] byte[] buffer, uint size, uint timeoutMs,
                                              uint gapMs, out uint count);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern int zorvane_read_until(uint port, [In] byte[] sequence, uint sequenceLength,
                                                    [Out] byte[] buffer, uint size, uint timeoutMs,
                                                    out uint count);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern int zorvane_cancel_read(uint port);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern int zorvane_cancel_write(uint port);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern int zorvane_waiting(uint port, out uint toRead, out uint toSend);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern int zorvane_dropped(uint port, out ulong dropped);

        // ready: one byte per port, 1 when it has bytes to read or is gone.
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern int zorvane_wait_any([In] uint[] ports, uint count, uint timeoutMs,
                                                  [Out] byte[] ready);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern int zorvane_discard(uint port, uint what);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern int zorvane_drain(uint port, uint timeoutMs);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern int zorvane_set_dtr(uint port, int level);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern int zorvane_set_rts(uint port, int level);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern int zorvane_modem_lines(uint port, out uint lines);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern int zorvane_send_break(uint port, uint durationMs);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern int zorvane_set_format(uint port, ref ZorvaneFormat format);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern int zorvane_get_format(uint port, out ZorvaneFormat format);

        // The library owns the text: an IntPtr, so the marshaller never frees
        // it; read it with LastError().
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        static extern IntPtr zorvane_last_error();

        // This thread's last failure as a sentence; call it right after the
        // failed call, on the same thread.
        public static string LastError()
        {
            return Marshal.PtrToStringAnsi(zorvane_last_error()) ?? "";
        }
    }
}
