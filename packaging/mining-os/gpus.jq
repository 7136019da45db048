# Per-GPU figures of the miner's /api/v1/summary for the mining OSes' stats scripts. Every
# array has one entry per GPU, in the order of .gpus; what the miner does not report (yet)
# is null there, so the arrays keep the length of the hash array.

# Hash rates in kH/s to the hash; the one-minute window, steadier than the 5 s one.
def khs: round / 1000;
def gpu_khs: [.gpus[] | .hashrate["1m"] // 0 | khs];
def total_khs: .hashrate["1m"] // 0 | khs;

def hex_number:
  ascii_downcase | explode | reduce .[] as $c (0; . * 16 + (if $c >= 97 then $c - 87 else $c - 48 end));

# The bus as a decimal number, from a number or a PCI address such as "0000:0a:00.0".
def bus_number:
  if type == "number" then .
  elif type == "string" then
    (capture("^([0-9A-Fa-f]+:)?(?<bus>[0-9A-Fa-f]{2}):[0-9A-Fa-f]{2}\\.[0-7]$").bus | hex_number) // null
  else null end;

def gpu_temps: [.gpus[] | .temperature_celsius // null];
def gpu_fans: [.gpus[] | .fan_percent // null];
def gpu_buses: [.gpus[] | .pci_bus // null | bus_number];

# The pool sends no verdict on shares: every submitted share counts as accepted, none as
# rejected, and results that failed the CPU check (never sent) as invalid.
def share_counts: {accepted: (.shares.submitted // 0), rejected: 0, invalid: (.hardware_errors // 0)};
