# What ELF files need of the dynamic linker. Source this file, then: orlo_needed FILE...
# prints the libraries the files name as NEEDED, one a line, each once. A file readelf
# cannot read fails it.
orlo_needed() {
  readelf -d "$@" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | sort -u
}
