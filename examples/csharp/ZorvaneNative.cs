// SPDX-License-Identifier: MIT
// P/Invoke declarations of the Zorvane library for C# hosts.
//
// Windows: zorvane.dll is a 32-bit DLL, so the host must run as a 32-bit
// process (Platform target x86, not AnyCPU or x64). Linux (Mono, .NET):
// DllImport("zorvane") finds libzorvane.so; with only the run-time package
// installed (libzorvane.so.0, no libzorvane.so link) map the name, in
// Mono's Program.exe.config:
//   <configuration><dllmap dll="zorvane" target="libzorvane.so.0" os="!windows"/></configuration>
//
// Every call is cdecl (CallingConvention.Cdecl, not the P/Invoke default
// StdCall of 32-bit Windows) and returns a 32-bit int.
//
// Text is 8-bit: port names go as ANSI strings (LPStr); what is sent goes as
// bytes through WriteRS232Buffer; every destination must hold 4096 bytes
// (BufferSize): the library copies up to 4095 characters and a NUL. A byte[]
// destination gives the received bytes exactly; a StringBuilder destination
// (capacity BufferSize) decodes them with the system's ANSI code page.
//
// WriteRS232 is not declared: it takes a C++ std::string by value, which
// only a C++ host built with the library's own C++ runtime can pass. C# (and
// every other language) calls WriteRS232Buffer, which sends the same bytes.
// Terminators are C chars: one byte each (byte here, as C# char is 16 bits).

using System.Runtime.InteropServices;
using System.Text;

namespace Zorvane
{
    public static class NativeMethods
    {
        public const string Library = "zorvane";

        // The size every destination buffer must have.
        public const int BufferSize = 4096;

        // parity: 0 none, 1 odd, 2 even, 3 mark, 4 space; byteSize 5..8;
        // stopBits: 0 one, 1 one and a half (not on Linux), 2 two.
        // 1 when open (also when it already was), 0 on failure.
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern int OpenRS232([MarshalAs(UnmanagedType.LPStr)] string portName,
                                           uint baudRate, byte parity, byte byteSize, byte stopBits);

        // Always 1; the port is released.
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern int Close();

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern int UpdateBaudrate(uint baudRate);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern int SetDtr();

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern int ClearDtr();

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern int SetRts();

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern int ClearRts();

        // Queues `length` bytes of `data` (NUL bytes included); 1 when queued,
        // 0 with no open port.
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern int WriteRS232Buffer([In] byte[] data, uint length);

        // The waiting reads always return 1 and leave in `destination` the
        // reply, "" when it did not come in time, or "error" (closed port).
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern int ReadRS232([Out] byte[] destination, uint length, byte terminator,
                                           ushort timeoutMs);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true,
                   CharSet = CharSet.Ansi)]
        public static extern int ReadRS232([MarshalAs(UnmanagedType.LPStr)] StringBuilder destination,
                                           uint length, byte terminator, ushort timeoutMs);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern int ReadRS2322c([Out] byte[] destination, byte firstTerminator,
                                             byte secondTerminator, ushort timeoutMs);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true,
                   CharSet = CharSet.Ansi)]
        public static extern int ReadRS2322c([MarshalAs(UnmanagedType.LPStr)] StringBuilder destination,
                                             byte firstTerminator, byte secondTerminator, ushort timeoutMs);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern int ReadRS2322cor([Out] byte[] destination, byte firstTerminator,
                                               byte secondTerminator, ushort timeoutMs);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true,
                   CharSet = CharSet.Ansi)]
        public static extern int ReadRS2322cor([MarshalAs(UnmanagedType.LPStr)] StringBuilder destination,
                                               byte firstTerminator, byte secondTerminator, ushort timeoutMs);

        // Waits at most 20 ms. When text came, copies it and sets textLength;
        // otherwise leaves both as they were (hence ref, not out).
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern int ReadSerial([Out] byte[] destination, uint expected, ref uint textLength);
    }
}
