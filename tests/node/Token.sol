// SPDX-License-Identifier: MIT
// A small TRC-20 / ERC-20 token for the node test: 6 decimals, the standard
// Transfer event, and a batch payout that pays several addresses (or one
// address twice) in one transaction.
pragma solidity ^0.8.20;

contract TestToken {
    string public constant name = "Test USD";
    string public constant symbol = "TUSD";
    uint8 public constant decimals = 6;
    uint256 public totalSupply;
    mapping(address => uint256) public balanceOf;

    event Transfer(address indexed from, address indexed to, uint256 value);

    constructor(uint256 supply) {
        totalSupply = supply;
        balanceOf[msg.sender] = supply;
        emit Transfer(address(0), msg.sender, supply);
    }

    function transfer(address to, uint256 value) external returns (bool) {
        move(msg.sender, to, value);
        return true;
    }

    function batch(address[] calldata to, uint256[] calldata value) external {
        require(to.length == value.length, "lengths differ");
        for (uint256 i = 0; i < to.length; i++) move(msg.sender, to[i], value[i]);
    }

    function move(address from, address to, uint256 value) private {
        require(balanceOf[from] >= value, "balance too low");
        balanceOf[from] -= value;
        balanceOf[to] += value;
        emit Transfer(from, to, value);
    }
}
