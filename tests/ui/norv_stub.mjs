// Stands in for `norv serve -port P -dir D` in the rig's own test (rig.test.mjs): prints the
// first line norv serve prints, then serves nothing until it is ended (ten minutes at most).
const dir = process.argv[process.argv.indexOf('-dir') + 1];
console.log(`norv: serving http://127.0.0.1:9/ (projects in ${dir}); Ctrl-C stops`);
setTimeout(() => {}, 600000);
