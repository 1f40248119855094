# Sourced by the appliance's programs: a key of a key="value" file as the
# platform layer reads it. Blanks, the key, "=", then a value in double
# quotes followed by blanks only, or a bare value (trailing blanks dropped);
# a trailing CR is ignored, any other line is no setting, and the last
# setting wins.
#
#   config_value KEY FILE     prints the value ("" when unset); status 1
#                             when FILE is not a regular file
config_value() {
  [ -f "$2" ] || return 1
  awk -v key="$1" '
    { sub(/\r$/, "") }
    match($0, "^[ \t]*" key "=") {
      v = substr($0, RLENGTH + 1)
      if (substr(v, 1, 1) == "\"") {
        v = substr(v, 2)
        q = index(v, "\"")
        if (q == 0 || substr(v, q + 1) !~ /^[ \t]*$/) next
        v = substr(v, 1, q - 1)
      } else {
        sub(/[ \t]+$/, "", v)
      }
      value = v
    }
    END { print value }' "$2"
}
