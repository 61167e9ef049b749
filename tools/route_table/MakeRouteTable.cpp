// make_route_table <source.utf8.csv> <Textdata.csv>
//
// Source rows are "vehicle,level,name,reading,romaji" in UTF-8. The output is the same table in code page 932
// with CR LF line ends. A row is refused (and nothing is written) when:
//   - it does not have exactly five columns (so a text can hold no comma);
//   - the vehicle is not 1 (bus) or 2 (train), or the level is not 1 to 3;
//   - a text is empty, has no code page 932 form, or overflows the sign: name 16 bytes, reading 36 bytes;
//   - the romaji is empty, longer than 30 letters or holds anything but a to z;
// and the table is refused when it has more than 50 rows or its routes do not start at rows 0, 8 and 25.
#include <iconv.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int kMaxRows = 50;
constexpr std::size_t kMaxNameBytes = 16;
constexpr std::size_t kMaxReadingBytes = 36;
constexpr std::size_t kMaxRomajiLetters = 30;
constexpr int kRouteStartRows[] = {0, 8, 25};

struct Row {
  int vehicle = 0;
  int level = 0;
  std::string name;     // code page 932
  std::string reading;  // code page 932
  std::string romaji;
};

bool ConvertToCodePage932(const std::string& utf8, std::string& out) {
  iconv_t cd = iconv_open("CP932", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  std::string in = utf8;
  out.assign(in.size() * 2 + 4, '\0');
  char* src = in.data();
  std::size_t srcLeft = in.size();
  char* dst = out.data();
  std::size_t dstLeft = out.size();
  std::size_t result = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
  iconv_close(cd);
  if (result == static_cast<std::size_t>(-1) || srcLeft != 0) return false;
  out.resize(out.size() - dstLeft);
  return true;
}

bool ParseInt(const std::string& text, int& value) {
  if (text.empty() || text.size() > 3) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return true;
}

bool Fail(int line, const std::string& why) {
  std::fprintf(stderr, "make_route_table: line %d: %s\n", line, why.c_str());
  return false;
}

bool ParseRow(const std::string& text, int line, Row& row) {
  std::vector<std::string> columns;
  std::string column;
  std::istringstream in(text);
  while (std::getline(in, column, ',')) columns.push_back(column);
  if (!text.empty() && text.back() == ',') columns.push_back("");
  if (columns.size() != 5) return Fail(line, "expected 5 columns (a text may not hold a comma)");
  if (!ParseInt(columns[0], row.vehicle) || (row.vehicle != 1 && row.vehicle != 2))
    return Fail(line, "vehicle must be 1 (bus) or 2 (train)");
  if (!ParseInt(columns[1], row.level) || row.level < 1 || row.level > 3) return Fail(line, "level must be 1 to 3");
  if (columns[2].empty() || !ConvertToCodePage932(columns[2], row.name)) return Fail(line, "name has no CP932 form");
  if (columns[3].empty() || !ConvertToCodePage932(columns[3], row.reading))
    return Fail(line, "reading has no CP932 form");
  if (row.name.size() > kMaxNameBytes) return Fail(line, "name overflows the sign");
  if (row.reading.size() > kMaxReadingBytes) return Fail(line, "reading overflows the sign");
  row.romaji = columns[4];
  if (row.romaji.empty() || row.romaji.size() > kMaxRomajiLetters) return Fail(line, "romaji must be 1 to 30 letters");
  for (char c : row.romaji)
    if (c < 'a' || c > 'z') return Fail(line, "romaji may hold only a to z");
  return true;
}

bool CheckRoutes(const std::vector<Row>& rows) {
  if (rows.size() > static_cast<std::size_t>(kMaxRows)) return Fail(0, "more than 50 rows");
  for (int level = 1; level <= 3; ++level) {
    std::size_t start = static_cast<std::size_t>(kRouteStartRows[level - 1]);
    if (start >= rows.size() || rows[start].level != level)
      return Fail(static_cast<int>(start) + 1, "route of level " + std::to_string(level) + " must start here");
  }
  for (std::size_t i = 1; i < rows.size(); ++i)
    if (rows[i].level < rows[i - 1].level) return Fail(static_cast<int>(i) + 1, "levels must not go back");
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: make_route_table <source.utf8.csv> <Textdata.csv>\n");
    return 2;
  }
  std::ifstream source(argv[1]);
  if (!source) {
    std::fprintf(stderr, "make_route_table: cannot read %s\n", argv[1]);
    return 1;
  }
  std::vector<Row> rows;
  std::string text;
  for (int line = 1; std::getline(source, text); ++line) {
    if (!text.empty() && text.back() == '\r') text.pop_back();
    if (text.empty()) continue;
    Row row;
    if (!ParseRow(text, line, row)) return 1;
    rows.push_back(row);
  }
  if (!CheckRoutes(rows)) return 1;

  std::string out;
  for (const Row& row : rows)
    out += std::to_string(row.vehicle) + "," + std::to_string(row.level) + "," + row.name + "," + row.reading + "," +
           row.romaji + "\r\n";
  std::ofstream table(argv[2], std::ios::binary | std::ios::trunc);
  table.write(out.data(), static_cast<std::streamsize>(out.size()));
  if (!table) {
    std::fprintf(stderr, "make_route_table: cannot write %s\n", argv[2]);
    return 1;
  }
  return 0;
}
