#!/usr/bin/env bash
# Runs a program with /dev/ttyUSB0 bound to a pty; to be started inside the
# mount namespace made by `unshare --mount`: $1 work folder, $2 pty number,
# $3 the program. /dev there is a private, empty tmpfs holding only ttyUSB0;
# nothing of it is visible outside the process, and the machine's /dev is
# never touched.
set -e
mkdir -p "$1/pts"
mount --bind /dev/pts "$1/pts"
mount -t tmpfs tmpfs /dev
touch /dev/ttyUSB0
mount --bind "$1/pts/$2" /dev/ttyUSB0
exec "$3"
