# Pulls the C++ examples out of the README. Every ```cpp block is a complete
# program; it becomes <out>/<name>.cpp, named after the section it stands in
# (a second one in the same section gets "_2", and so on). A ```text block
# that follows it in the same section is what the program must print; it
# becomes <out>/<name>.out. Prints the names, one a line. The first ```cmake
# and ```sh block of a section become <out>/<section>.cmake and .sh (the
# install test builds an example with the README's own instructions).
#
#   awk -v out=<dir> -v readme=<path of the README> -f extract.awk README.md
function slug(s) {
  s = tolower(s)
  gsub(/[^a-z0-9]+/, "_", s)
  gsub(/^_+|_+$/, "", s)
  return s == "" ? "example" : s
}
infence && /^```/ {
  infence = 0
  if (kind == "cpp") {
    name = section
    if (++seen[section] > 1) name = section "_" seen[section]
    file = out "/" name ".cpp"
    # Compiler messages point into the README.
    printf "#line %d \"%s\"\n%s", start + 1, readme, body > file
    close(file)
    print name
    last = name
  } else if (kind == "text" && last != "") {
    file = out "/" last ".out"
    printf "%s", body > file
    close(file)
    last = ""
  } else if ((kind == "cmake" || kind == "sh") && !((section, kind) in kept)) {
    kept[section, kind] = 1
    file = out "/" section "." kind
    printf "%s", body > file
    close(file)
  }
  next
}
infence { body = body $0 "\n"; next }
/^```/ {
  infence = 1
  kind = substr($0, 4)
  sub(/[ \t].*/, "", kind)
  body = ""
  start = NR
  next
}
/^#+ / {
  section = $0
  sub(/^#+ +/, "", section)
  section = slug(section)
  last = ""
}
