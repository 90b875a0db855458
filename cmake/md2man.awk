# Turns one of the tools' Markdown manuals into a man page (section 1).
# Usage: awk -v name=qba -v version=2.1.47 -f md2man.awk docs/qba.md
# It knows what the manuals use: headings, paragraphs, "-" lists, fenced code,
# tables (each row becomes a tagged paragraph), `code`, **strong**, *emphasis*
# and links, whose text stays.

function escape(s) {
  gsub(/\\/, "\\e", s)
  return s
}

# Inline markup after escaping; `code` first, so that stars inside it stay.
function inline(s,    out, pre, code) {
  s = escape(s)
  out = ""
  while (match(s, /`[^`]*`/)) {
    pre = substr(s, 1, RSTART - 1)
    code = substr(s, RSTART + 1, RLENGTH - 2)
    s = substr(s, RSTART + RLENGTH)
    out = out emph(pre) "\\fB" code "\\fR"
  }
  return out emph(s)
}

function emph(s,    link) {
  while (match(s, /\[[^]]*\]\([^)]*\)/)) {
    link = substr(s, RSTART + 1, RLENGTH - 2)
    sub(/\]\(.*$/, "", link)
    s = substr(s, 1, RSTART - 1) link substr(s, RSTART + RLENGTH)
  }
  while (match(s, /\*\*[^*]+\*\*/))
    s = substr(s, 1, RSTART - 1) "\\fB" substr(s, RSTART + 2, RLENGTH - 4) "\\fR" substr(s, RSTART + RLENGTH)
  while (match(s, /\*[^* ][^*]*\*/))
    s = substr(s, 1, RSTART - 1) "\\fI" substr(s, RSTART + 1, RLENGTH - 2) "\\fR" substr(s, RSTART + RLENGTH)
  return s
}

# A line of text must not begin with a control character.
function emit(s) {
  if (s ~ /^[.']/) s = "\\&" s
  print s
}

function trim(s) {
  sub(/^[ \t]+/, "", s)
  sub(/[ \t]+$/, "", s)
  return s
}

BEGIN {
  upper = toupper(name)
  printf ".TH %s 1 \"\" \"Quorb %s\" \"Quorb programs\"\n", upper, version
  incode = 0
  intable = 0
  tablerow = 0
}

/^```/ {
  if (incode) { print ".fi"; print ".RE"; incode = 0 }
  else { print ".PP"; print ".RS 4"; print ".nf"; incode = 1 }
  next
}

incode { emit(escape($0)); next }

/^# / {
  title = escape(substr($0, 3))
  # "qba — the setup archive tool" gives the NAME line "qba \- the setup archive tool".
  sub(/ — /, " \\- ", title)
  print ".SH NAME"
  emit(title)
  next
}

/^## / { print ".SH " toupper(inline(substr($0, 4))); intable = 0; next }
/^### / { print ".SS " inline(substr($0, 5)); intable = 0; next }

/^\|/ {
  # The first row is the header and the second the rule: neither is printed.
  if (!intable) { intable = 1; tablerow = 0 }
  tablerow++
  if (tablerow <= 2) next
  n = split($0, cell, "|")
  print ".TP"
  emit(inline(trim(cell[2])))
  text = ""
  for (i = 3; i < n; i++) {
    c = trim(cell[i])
    if (c == "") continue
    text = text (text == "" ? "" : "; ") c
  }
  emit(inline(text))
  next
}

{ intable = 0 }

/^[ \t]*$/ { print ".PP"; next }

/^- / { print ".IP \\(bu 2"; emit(inline(substr($0, 3))); next }
/^  +- / { sub(/^  +- /, ""); print ".IP \\(bu 4"; emit(inline($0)); next }

{ emit(inline(trim($0))) }
