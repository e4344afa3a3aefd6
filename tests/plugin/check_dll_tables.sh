#!/usr/bin/env bash
# Checks the DLL's export table (four undecorated names), its import list (system DLLs only) and
# that it ships without debug sections (those go to the .debug file beside it).
set -euo pipefail
dll=$1
objdump=${2:-i686-w64-mingw32-objdump}
tables=$("$objdump" -p "$dll")
exports=$(printf '%s\n' "$tables" | awk '/\[Ordinal\/Name Pointer\] Table/{on=1; next} on && /^[ \t]*\[/{print $NF; next} on{on=0}' | sort)
expected=$(printf '%s\n' DllCanUnloadNow DllGetClassObject DllRegisterServer DllUnregisterServer)
if [ "$exports" != "$expected" ]; then
  echo "unexpected exports:"; echo "$exports"; exit 1
fi
imports=$(printf '%s\n' "$tables" | awk '/DLL Name:/{print toupper($3)}' | sort -u)
allowed='^(KERNEL32|USER32|GDI32|ADVAPI32|OLE32|OLEAUT32|MSIMG32|WININET|WINMM|MSVCRT|SHELL32|SHLWAPI|VERSION|COMCTL32|API-MS-WIN-[A-Z0-9-]+)\.DLL$'
bad=$(printf '%s\n' "$imports" | grep -Ev "$allowed" || true)
if [ -n "$bad" ]; then
  echo "imports that are not system DLLs:"; echo "$bad"; exit 1
fi
debug=$("$objdump" -h "$dll" | awk '$2 ~ /^\.debug/ {print $2}')
if [ -n "$debug" ]; then
  echo "debug sections in the DLL:"; echo "$debug"; exit 1
fi
if [ ! -s "$dll.debug" ]; then
  echo "no symbol file $dll.debug beside the DLL"; exit 1
fi
echo "exports: $(echo $exports)"
echo "imports: $(echo $imports)"
