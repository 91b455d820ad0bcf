// Small file operations shared by the processes.
//
// Whole-file write, read and copy; stream writers with error reporting for the trace and report
// writers; the per-virtual-line working directory and its capture file names; unmounting the data
// file systems before a shutdown; removing a directory tree. Every failure is logged
// ("FF <line> <function>:\r\033[45C<text>") and the process goes on. Results: 0 success, 1 failure.
//
// Paths: the functions that take a path use it as given; for a device path pass root_path() of it.
// The functions that build device paths themselves (make_vl_*, unmount_nand_filesystem) put the
// sandbox root in front for the file-system call only, and return the device path text, so that
// what they return is the same on the device and on a host: to open such a path, pass it through
// root_path() as every other device path.
//
// Files are created with mode 0644 and truncated; every descriptor and stream is close-on-exec so
// that outside programs started later do not inherit it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

inline constexpr uint32_t FILE_FUNC_COPY_CHUNK = 4096;
// Room for any path that make_vl_dir / make_vl_*pcap_file_name write (with the terminating zero).
inline constexpr std::size_t VL_FILE_PATH_SIZE = 60;
// Mode of the virtual-line working directories.
inline constexpr unsigned VL_DIR_MODE = 0755;

int file_func_write(const char *path, const void *data, uint32_t length);
// Writes all bytes to a descriptor, repeating after partial writes and EINTR; false on a failure
// (errno then says why, if anything). Logs nothing.
bool file_func_write_all(int fd, const void *data, std::size_t length);
// Reads exactly length bytes from the start of the file; a shorter file is a failure.
int file_func_read(const char *path, void *buffer, uint32_t length);
int file_func_copy(const char *source, const char *target);

// Opens a stream for writing (created or truncated) into *out; *out is NULL on failure.
int file_func_open_write(const char *path, FILE **out);
int file_func_close(FILE *file);
int file_func_printf(FILE *file, const char *format, ...) __attribute__((format(printf, 2, 3)));
int file_func_puts(FILE *file, const char *text);
// Writes count items of size bytes; fewer items written is a failure.
int file_func_write_bytes(FILE *file, const void *data, uint32_t size, uint32_t count);

// Writes the device path "/home/vl_id__%02d" of the line into path (at least VL_FILE_PATH_SIZE
// bytes) and creates that directory (VL_DIR_MODE) unless it exists. The path is written even when
// the directory cannot be made.
int make_vl_dir(char *path, uint8_t line);
// make_vl_dir, then "/VL_%02u.pcap" or "/VL_%02u_copy.pcap" appended: the device path of the
// line's capture file and of its copy.
int make_vl_pcap_file_name(char *path, uint8_t line);
int make_vl_copy_pcap_file_name(char *path, uint8_t line);

// Unmounts a mount point that exists; a busy one is tried 3 times, 1 s apart, then left mounted.
void unmount_filesystem(const char *mount_point);
// Unmounts the data file systems, in this order: "/home/www/pdf", "/home/www/csv", "/home/www/zmp",
// "/data".
void unmount_nand_filesystem();

// Removes a file, or a directory with everything in it (the directory itself last). Symbolic links
// are removed, never followed. Entry paths longer than 255 characters are not touched (logged).
void remove_recursive(const char *path, bool is_directory);
