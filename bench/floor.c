/* The least a read can cost: open the record, read its 100 bytes, close it
   and print 12 bytes, a serial number and its newline. */
#include <stdio.h>

int main(int argc, char *argv[]) {
  char record[100];
  if (argc < 2)
    return 1;
  FILE *stream = fopen(argv[1], "r");
  if (stream == NULL)
    return 1;
  size_t items = fread(record, sizeof record, 1, stream);
  fclose(stream);
  if (items != 1)
    return 1;
  record[55] = '\n';
  return fwrite(record + 44, 1, 12, stdout) == 12 ? 0 : 1;
}
