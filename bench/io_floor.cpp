// The I/O floor of a job, what cat and dd would do: read every input file
// whole, then write the job's number of output files holding its number of
// output bytes. Plain read and write calls of 1 MiB, no computation.
//
//   io_floor OUT_DIR OUT_FILES OUT_BYTES INPUT...
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: io_floor OUT_DIR OUT_FILES OUT_BYTES INPUT...\n");
    return 2;
  }
  constexpr std::size_t kBlock = 1 << 20;
  std::vector<char> buffer(kBlock, 1);
  for (int i = 4; i < argc; ++i) {
    const int fd = open(argv[i], O_RDONLY);
    if (fd < 0) return 1;
    while (read(fd, buffer.data(), kBlock) > 0) {
    }
    close(fd);
  }
  const std::uint64_t files = std::strtoull(argv[2], nullptr, 10);
  const std::uint64_t total = std::strtoull(argv[3], nullptr, 10);
  for (std::uint64_t f = 0; f < files; ++f) {
    std::uint64_t left = total / files + (f + 1 == files ? total % files : 0);
    const std::string name = std::string(argv[1]) + "/" + std::to_string(f) + ".out";
    const int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return 1;
    while (left > 0) {
      const std::size_t take = left < kBlock ? static_cast<std::size_t>(left) : kBlock;
      if (write(fd, buffer.data(), take) != static_cast<ssize_t>(take)) return 1;
      left -= take;
    }
    if (close(fd) != 0) return 1;
  }
  return 0;
}
