// The route table reader: rows, line ends, texts with spaces and line breaks, over-long columns, the end of the
// table and the 50-row limit.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "GameTestSupport.h"

namespace {

// One row's five columns as the reader should store them, in file order.
struct ExpectedRow {
  int vehicle, level;
  std::string main, sub, target;
};

struct ReaderCase {
  const char* name;
  std::string input;
  int rowsRead;  // rows with at least one column
  std::vector<ExpectedRow> rows;
};

class RouteTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    recorder.Reset();
    RemoveRouteTable();
    game = NewTypingGame(1);  // no file: the table starts empty
    ASSERT_NE(nullptr, game);
  }
  void TearDown() override { DeleteTypingGame(game); }

  void Read(const std::string& input) {
    // fmemopen gives a stream over the string's own bytes, so ReadRouteTable reads exactly
    // input.size() bytes and no file is written. Mode "r" only reads, so the const_cast only
    // satisfies the signature. The string must outlive the stream, which it does because fclose
    // runs before Read returns.
    std::FILE* file = fmemopen(const_cast<char*>(input.data()), input.size(), "r");
    ASSERT_NE(nullptr, file);
    game->ReadRouteTable(file);
    std::fclose(file);
  }

  // Counts leading rows whose vehicleType is nonzero, up to kRouteRowCount. A row stored with
  // vehicle 0 would end the count, so every case uses vehicles of 1 or more.
  int RowsRead() const {
    int rows = 0;
    while (rows < kRouteRowCount && game->vehicleType[rows] != 0) ++rows;
    return rows;
  }

  TypingGame* game = nullptr;
};

TEST_F(RouteTableTest, ReadsRowsOfEveryShape) {
  const std::string longText(150, 'x');
  // The 150-character text is longer than a column holds. Each cut case expects 99 characters and
  // a second row read intact, so the rest of the long column must be skipped without being taken
  // as the next row.
  const ReaderCase cases[] = {
      {"LF line ends", "1,1,Ekimae,eki,ekimae\n2,2,Aoba,ao,aoba\n", 2,
       {{1, 1, "Ekimae", "eki", "ekimae"}, {2, 2, "Aoba", "ao", "aoba"}}},
      {"CR LF line ends", "1,1,Ekimae,eki,ekimae\r\n2,2,Aoba,ao,aoba\r\n", 2,
       {{1, 1, "Ekimae", "eki", "ekimae"}, {2, 2, "Aoba", "ao", "aoba"}}},
      {"no line end at the end", "1,3,A,b,cd", 1, {{1, 3, "A", "b", "cd"}}},
      {"spaces and line breaks inside the texts", "1,1,Main St,sub\ntext,target\n2,1,x,y,z\n", 2,
       {{1, 1, "Main St", "sub\ntext", "target"}, {2, 1, "x", "y", "z"}}},
      {"code page 932 texts", "1,1,\x89\x77\x91\x4f,\x82\xa6\x82\xab,ekimae\n", 1,
       {{1, 1, "\x89\x77\x91\x4f", "\x82\xa6\x82\xab", "ekimae"}}},
      {"an over-long name is cut and the next row still reads", "1,1," + longText + ",s,t\n2,2,a,b,c\n", 2,
       {{1, 1, std::string(99, 'x'), "s", "t"}, {2, 2, "a", "b", "c"}}},
      {"an over-long reading is cut", "1,1,m," + longText + ",t\n2,2,a,b,c\n", 2,
       {{1, 1, "m", std::string(99, 'x'), "t"}, {2, 2, "a", "b", "c"}}},
      {"an over-long target is cut without eating the next row", "1,1,m,s," + longText + "\n2,2,a,b,c\n", 2,
       {{1, 1, "m", "s", std::string(99, 'x')}, {2, 2, "a", "b", "c"}}},
      {"a short row keeps the columns it matched", "1,1\n2,2,a,b,c\n", 2, {{1, 1, "", "", ""}, {2, 2, "a", "b", "c"}}},
      {"a row starting with a non-digit ends the table", "1,1,a,b,c\nx,1,a,b,c\n1,1,a,b,c\n", 1,
       {{1, 1, "a", "b", "c"}}},
      {"an empty file", "", 0, {}},
  };
  for (const ReaderCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Tearing down and setting up again gives each case a new game with an empty table. Rows left
    // by an earlier case could otherwise pass the checks.
    TearDown();
    SetUp();
    Read(c.input);
    EXPECT_EQ(c.rowsRead, RowsRead());
    for (std::size_t i = 0; i < c.rows.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(c.rows[i].vehicle, game->vehicleType[i]);
      EXPECT_EQ(c.rows[i].level, game->levelId[i]);
      EXPECT_EQ(c.rows[i].main, game->mainText[i]);
      EXPECT_EQ(c.rows[i].sub, game->subText[i]);
      EXPECT_EQ(c.rows[i].target, game->targetText[i]);
    }
  }
}

TEST_F(RouteTableTest, StopsAfterFiftyRows) {
  std::string input;
  // Builds 60 rows where row i has vehicle i+1 and target "t" + i. The 50th row (index 49) must
  // hold vehicle 50 and "t49", so rows 51 to 60 must not overwrite it.
  for (int i = 0; i < 60; ++i) input += std::to_string(i + 1) + ",1,m,s,t" + std::to_string(i) + "\n";
  Read(input);
  EXPECT_EQ(50, game->vehicleType[49]);
  EXPECT_STREQ("t49", game->targetText[49]);
}

TEST_F(RouteTableTest, MissingFileLeavesTheTableEmpty) {
  // SetUp removed the file, so the first load fails with -1 and leaves the table empty. After the
  // file is written, the same game loads it and returns 0.
  EXPECT_EQ(-1, game->LoadRouteTable());
  EXPECT_EQ(0, RowsRead());
  WriteRouteTable("2,2,a,b,c\n");
  EXPECT_EQ(0, game->LoadRouteTable());
  EXPECT_EQ(2, game->vehicleType[0]);
}

}  // namespace
