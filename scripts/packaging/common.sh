# Shared by scripts/package and the scripts beside this file: reproducible
# trees and archives (SOURCE_DATE_EPOCH set by the caller).

# normalize <dir>: folders and programs 0755, other files 0644, every
# timestamp SOURCE_DATE_EPOCH.
normalize() {
  find "$1" -type d -exec chmod 0755 {} +
  find "$1" -type f -perm /111 -exec chmod 0755 {} +
  find "$1" -type f ! -perm /111 -exec chmod 0644 {} +
  find "$1" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
}

# tarball <parent> <folder> <archive>: a reproducible .tar.gz of parent/folder.
tarball() {
  tar -C "$1" --sort=name --mtime="@$SOURCE_DATE_EPOCH" --owner=0 --group=0 --numeric-owner \
      --format=gnu -cf - "$2" | gzip -9n >"$3"
}

# zipball <parent> <folder> <archive>: a reproducible .zip of parent/folder.
zipball() {
  rm -f "$3"
  (cd "$1" && find "$2" | sort | zip -qX -@ "$3")
}

