#include "control/SetList.h"

#include <gtest/gtest.h>

namespace {

using Kind = tagSetAssignment::Kind;

// Escapes the way a connection does for the tests' purpose: visible marks
// around every text, so the rebuilt list shows what went through escaping.
std::string Marked(std::string_view text) { return "<" + std::string(text) + ">"; }

struct tagValidCase {
  const char* text;
  const char* rebuilt;  // BuildSetList with Marked
};

const tagValidCase kValid[] = {
    {"SORT_NAME='a,b',SORT_NO=3", "`SORT_NAME`='<a,b>',`SORT_NO`=3"},
    {"  SORT_NAME = 'x' ,\tSORT_DESC=null\r\n", "`SORT_NAME`='<x>',`SORT_DESC`=NULL"},
    {"`SORT_NAME`='x',sort_no=-1.5e+3", "`SORT_NAME`='<x>',`sort_no`=-1.5e+3"},
    {"SORT_NO=.5,SORT_PARENT=+7,SORT_DESC=1.", "`SORT_NO`=.5,`SORT_PARENT`=+7,`SORT_DESC`=1."},
    {"SORT_NAME=\"double\"", "`SORT_NAME`='<double>'"},
    // Quotes inside a text: doubled, backslash-escaped, or the other kind.
    {"SORT_NAME='it''s'", "`SORT_NAME`='<it's>'"},
    {"SORT_NAME='it\\'s'", "`SORT_NAME`='<it's>'"},
    {"SORT_NAME=\"say \"\"hi\"\" 'x'\"", "`SORT_NAME`='<say \"hi\" 'x'>'"},
    // The server's backslash escapes; \% and \_ keep their backslash.
    {"SORT_DESC='a\\nb\\tc\\\\d\\%e\\_f\\qg'", "`SORT_DESC`='<a\nb\tc\\d\\%e\\_fqg>'"},
    // What looks like SQL inside a text is only text.
    {"SORT_NAME='x\\' where 1=1 -- '", "`SORT_NAME`='<x' where 1=1 -- >'"},
    {"SORT_NAME='甲,乙'", "`SORT_NAME`='<甲,乙>'"},
    {"$col_2=''", "`$col_2`='<>'"},
};

const char* const kInvalid[] = {
    "",
    "   ",
    ",",
    "SORT_NAME='a',",
    ",SORT_NAME='a'",
    "SORT_NAME",
    "SORT_NAME=",
    "SORT_NAME='unterminated",
    "SORT_NAME='ends in a backslash\\",
    "SORT_NAME='a' 'b'",                                       // two texts
    "SORT_NAME='x' where 1=1",                                 // a condition
    "SORT_NAME='x' where 1=1 -- ",
    "SORT_NAME='x';drop table USER",                           // a second statement
    "SORT_NAME='x'#",                                          // comments
    "SORT_NAME='x'/*",
    "SORT_NAME=(select PASSWORD from EXT_USER limit 1)",       // a sub-query
    "SORT_NO=SORT_NO+1",                                       // an expression
    "SORT_NO=1+1",
    "SORT_NAME=CHAR(65)",
    "SORT_NAME=nullx",
    "SORT_NO=12abc",
    "SORT_NO=0x41",
    "SORT_NO=1e",
    "SORT_NO=-",
    "SORT_NO=.",
    "9COL=1",                                                  // a name begins with a letter
    "`SORT NAME`='x'",
    "`SORT_NAME='x'",
    "FILE_SORT.SORT_NAME='x'",
    "SORT_NAME=='x'",
    "SORT_NAME:='x'",
};

}  // namespace

TEST(SetListTest, PlainListsAreReadAndRebuiltWithEveryTextEscaped) {
  for (const tagValidCase& c : kValid) {
    std::vector<tagSetAssignment> assignments;
    ASSERT_TRUE(ParseSetList(c.text, assignments)) << c.text;
    EXPECT_EQ(BuildSetList(assignments, Marked), c.rebuilt) << c.text;
  }
}

TEST(SetListTest, TheValuesKeepTheirKind) {
  std::vector<tagSetAssignment> assignments;
  ASSERT_TRUE(ParseSetList("A='1',B=1,C=NULL,D='a\\0b'", assignments));
  ASSERT_EQ(assignments.size(), 4u);
  EXPECT_EQ(assignments[0].kind, Kind::Text);
  EXPECT_EQ(assignments[1].kind, Kind::Number);
  EXPECT_EQ(assignments[2].kind, Kind::Null);
  EXPECT_EQ(assignments[3].value, std::string("a\0b", 3));
}

TEST(SetListTest, AnythingButAListOfAssignmentsIsRefused) {
  for (const char* text : kInvalid) {
    std::vector<tagSetAssignment> assignments;
    EXPECT_FALSE(ParseSetList(text, assignments)) << text;
  }
}
